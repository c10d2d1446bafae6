# The desktop tests start the real program (headless, under Xvfb) and reach
# it over the command socket, as the command tests do.
tolvar_needs_at_run(test_${area} tolvar tolvar-core)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/orchestration/app_process.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core
                                                ${PROJECT_SOURCE_DIR}/tests/orchestration
                                                ${PROJECT_SOURCE_DIR}/tests/commands)
# Each test starts the real app, which makes or reads its key in the keychain,
# and types into or grabs keys on its display: both its own.
set(area_session display)

# XTest types keys into the window as a keyboard would.
target_link_libraries(test_${area} PRIVATE X11 Xtst)
