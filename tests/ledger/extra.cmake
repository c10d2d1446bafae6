# The tool tests run tolvar-core on a folder of their own.
tolvar_needs_at_run(test_${area} tolvar-core)
