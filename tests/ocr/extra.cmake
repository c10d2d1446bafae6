# A test runs the tool from a folder of its own, to see where it finds its file readers.
tolvar_needs_at_run(test_${area} tolvar-core)
# Its tests read many files or pages each, up to a minute and a half under the
# sanitizers: started before the short ones, they do not trail a parallel run.
set(area_properties COST 20)
# The two longest, at about their seconds, start before the rest.
set(area_test_costs
  "^OcrTest\\.APageThatTakesTooLongToDrawIsRefusedInWordsByEveryDoor$" 60
  "^OcrTest\\.DrawHeavyPdfsAreRefusedInWordsWithinTheirDeadlineByEveryDoor$" 60)
