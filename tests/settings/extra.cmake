# The tool tests run the developer tool as a child process.
tolvar_needs_at_run(test_settings tolvar-core)
target_compile_definitions(test_settings PRIVATE TOLVAR_CORE_TOOL="$<TARGET_FILE:tolvar-core>")
