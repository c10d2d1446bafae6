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
