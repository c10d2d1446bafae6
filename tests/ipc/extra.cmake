# The socket client lives with the developer tool; the tests use it too.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core)

# The front end's command client, under node's own test runner.
find_program(NODE node)
if(NODE)
  add_test(NAME ui_ipc_client COMMAND ${NODE} --test ${PROJECT_SOURCE_DIR}/ui/src/ipc/ipc.test.mjs)
  set_tests_properties(ui_ipc_client PROPERTIES LABELS ${area})
  add_test(NAME ui_startup_words COMMAND ${NODE} --test ${PROJECT_SOURCE_DIR}/ui/src/app/startup-words.test.mjs)
  set_tests_properties(ui_startup_words PROPERTIES LABELS ${area})
  add_test(NAME ui_local_storage COMMAND ${NODE} --test ${PROJECT_SOURCE_DIR}/ui/src/local-storage.test.mjs)
  set_tests_properties(ui_local_storage PROPERTIES LABELS ${area})
endif()
