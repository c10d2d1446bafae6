# The developer tool's pictures command is run as a program.
tolvar_needs_at_run(test_images tolvar-core)
