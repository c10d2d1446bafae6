# The tool tests run the developer tool as its own process.
tolvar_needs_at_run(test_${area} tolvar-core)
