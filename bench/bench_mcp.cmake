# The tool call goes to the tests' TLS fake hub, on a store the tests make.
target_sources(bench_mcp PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fake_hub.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp
                                 ${PROJECT_SOURCE_DIR}/tests/support/migrated_store.cpp)
target_include_directories(bench_mcp PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_mcp PRIVATE TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
find_package(CURL REQUIRED)
target_link_libraries(bench_mcp PRIVATE CURL::libcurl OpenSSL::SSL GTest::gtest)
