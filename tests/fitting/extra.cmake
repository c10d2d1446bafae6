# The bench runs once over the real engine program, started by the engine
# tests' harness; the tool tests run the developer tool as its own process.
target_sources(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine_integration/engine_harness.cpp)
tolvar_needs_at_run(test_${area} tolvar-core)
