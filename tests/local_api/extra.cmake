# The tests start the real program headless over a real encrypted store and
# reach it over the command socket; they read its store and keychain too.
tolvar_needs_at_run(test_${area} tolvar tolvar-core)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/orchestration/app_process.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core
                                                ${PROJECT_SOURCE_DIR}/tests/orchestration)
# The automatic model loading runs over the engine host's own test rig.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/engine_host/host_rig.cpp)
