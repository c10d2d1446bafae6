# The downloads benchmark fetches from the tests' fake hub, on a store the tests make.
target_sources(bench_downloads PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fake_hub.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/hub_fixtures.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/gguf_writer.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/support/migrated_store.cpp)
target_include_directories(bench_downloads PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_downloads PRIVATE TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(bench_downloads PRIVATE OpenSSL::SSL GTest::gtest)
