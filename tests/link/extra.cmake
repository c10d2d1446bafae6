# The link's tests run two real stores against each other over socket pairs;
# the computer's chat service uses the chat service tests' scripted provider.
target_link_libraries(test_${area} PRIVATE tolvar_link)
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/chat_store/fixture.cpp)
# The pipe tool is run as a program.
tolvar_needs_at_run(test_${area} tolvar-core)
