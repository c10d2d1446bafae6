# The engine runs behind the app's own sitter; the tool test runs tolvar-core.
tolvar_needs_at_run(test_engine_host tolvar tolvar-core)
