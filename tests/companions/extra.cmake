# The companion engines run behind the app's own sitter.
tolvar_needs_at_run(test_companions tolvar tolvar-core)
