# The quick-ask body runs on a chat service over the chat store's fixture.
target_sources(test_${area} PRIVATE ${PROJECT_SOURCE_DIR}/tests/chat_store/fixture.cpp)
