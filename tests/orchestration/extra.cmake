# The tests start the real program and reach it over the headless socket;
# they read its store with the key from the keychain.
tolvar_needs_at_run(test_orchestration tolvar)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core/ipc_client.cpp)
target_include_directories(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tools/tolvar-core)
