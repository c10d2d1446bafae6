# The sitter tests run the real program.
add_dependencies(test_shell tolvar)
# The sleep watch is tested against a logind stand-in on a bus of its own.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration/private_bus.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration)
