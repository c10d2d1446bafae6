# The sitter tests run the real program.
tolvar_needs_at_run(test_shell tolvar)
# The sleep watch is tested against a logind stand-in on a bus of its own.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration/private_bus.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration)
# The allocator probe runs as a fresh process, its heap shaped by nothing before.
add_executable(allocator_probe ${PROJECT_SOURCE_DIR}/tests/shell/programs/allocator_probe.cpp
                               ${PROJECT_SOURCE_DIR}/app/src/shell/allocator.cpp)
target_include_directories(allocator_probe PRIVATE ${PROJECT_SOURCE_DIR}/app/src)
tolvar_needs_at_run(test_shell allocator_probe)
target_compile_definitions(test_shell PRIVATE TOLVAR_ALLOCATOR_PROBE="$<TARGET_FILE:allocator_probe>")
# It measures glibc's allocator, which a sanitised build replaces: the probe
# is built plain in every tree.
set_property(TARGET allocator_probe PROPERTY COMPILE_OPTIONS -Wall -Wextra)
set_property(TARGET allocator_probe PROPERTY LINK_OPTIONS "")
# The network meter is tested against a NetworkManager stand-in of the test's own.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/orchestration/fake_network_manager.cpp)
