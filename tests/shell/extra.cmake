# The sitter tests run the real program.
add_dependencies(test_shell tolvar)
# Every start of the real app prepares the at-rest key in the one session
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
# The sleep watch is tested against a logind stand-in on a bus of its own.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration/private_bus.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration)
