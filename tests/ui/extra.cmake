# The end-to-end tests drive the real program; the geometry test also starts
# it headless and waits for its start-up over the command socket.
tolvar_needs_at_run(test_ui tolvar)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/orchestration/app_process.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/desktop/x_client.cpp)
# Another X client holds a shortcut the way another program would.
target_link_libraries(test_${area} PRIVATE X11 Xtst)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core
                                                ${PROJECT_SOURCE_DIR}/tests/orchestration
                                                ${PROJECT_SOURCE_DIR}/tests/desktop)
# Each test starts the real app, which makes or reads its key in the keychain,
# and types into or grabs keys on its display: both its own.
set(area_session display)

# Every front-end case table (ui/src/**/*.test.mjs) under node's own test
# runner, one ctest test per file. They test JavaScript alone, which the
# sanitizers do not see, so the sanitised tree does not run them again.
find_program(NODE node REQUIRED)
if(NOT TOLVAR_SANITIZE)
  file(GLOB_RECURSE ui_node_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/src/*.test.mjs)
  foreach(file ${ui_node_tests})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/ui/src ${file})
    string(REGEX REPLACE "\\.test\\.mjs$" "" rel ${rel})
    string(REGEX REPLACE "[/.-]" "_" rel ${rel})
    add_test(NAME ui_${rel} COMMAND ${NODE} --test ${file})
    set_tests_properties(ui_${rel} PROPERTIES LABELS ui)
    # The bundle's test builds the whole front end: started early, it does not trail.
    if(rel STREQUAL "bundle")
      set_tests_properties(ui_${rel} PROPERTIES COST 50)
    endif()
  endforeach()
endif()
# The voice walk makes the tiny Whisper model and spoken WAVs as the speech tests do.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/speech/speech_fixture.cpp)
