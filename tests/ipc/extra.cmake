# The socket client lives with the developer tool; the tests use it too.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core)
