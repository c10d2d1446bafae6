# Whole sessions run between real stores over socket pairs, through the link.
target_link_libraries(test_${area} PRIVATE tolvar_link)
# Each of these tests runs whole sessions between two or three stores through
# dozens of tool processes, up to two minutes under the sanitizers, and their
# area comes last by name: started first, they no longer trail a parallel run.
set(area_properties COST 30)
# The longest of them, at about their seconds under the sanitizers, start
# before the rest (a later name that matches wins).
set(area_test_costs
  "^PromiseLinks\\." 45
  "^MadeApart\\.AUniqueValueMadeApart" 50
  "^MadeApart\\.ANaturalKeyMadeOnEachDevice" 130
  "^MadeApart\\.ASuggestionApprovedApart" 160
  "^PromiseLinks\\.WhatWasMadeOnTheCopyThatGaveWay" 180)
