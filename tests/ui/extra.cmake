# The end-to-end tests drive the real program; the geometry test also starts
# it headless and waits for its start-up over the command socket.
add_dependencies(test_ui tolvar)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/orchestration/app_process.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core
                                                ${PROJECT_SOURCE_DIR}/tests/orchestration)
# Every start of the real app prepares the at-rest key in the one session
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)

# Every front-end case table (ui/src/**/*.test.mjs) under node's own test
# runner, one ctest test per file.
find_program(NODE node REQUIRED)
file(GLOB_RECURSE ui_node_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/*.test.mjs)
foreach(file ${ui_node_tests})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/ui/src ${file})
  string(REGEX REPLACE "\\.test\\.mjs$" "" rel ${rel})
  string(REGEX REPLACE "[/.-]" "_" rel ${rel})
  add_test(NAME ui_${rel} COMMAND ${NODE} --test ${file})
  set_tests_properties(ui_${rel} PROPERTIES LABELS ui)
endforeach()
