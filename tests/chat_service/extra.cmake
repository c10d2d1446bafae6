# The chat store's fixture: a real store file, plain or encrypted.
target_sources(test_chat_service PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../chat_store/fixture.cpp)
