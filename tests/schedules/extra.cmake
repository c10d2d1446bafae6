# The claim race runs tolvar-core twice at once on a folder of its own.
tolvar_needs_at_run(test_${area} tolvar-core)
