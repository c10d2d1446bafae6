# Runs the real engine on a tiny embedding model made by the repository's maker.
target_compile_definitions(bench_companions PRIVATE TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOLVAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
tolvar_needs_at_run(bench_companions tolvar)
