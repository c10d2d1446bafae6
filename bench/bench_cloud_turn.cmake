# The chat-server turn streams from the tests' scripted server, on a store the tests make.
target_sources(bench_cloud_turn PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/scripted_server.cpp
                                        ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp
                                        ${PROJECT_SOURCE_DIR}/tests/support/migrated_store.cpp)
target_include_directories(bench_cloud_turn PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_cloud_turn PRIVATE TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
find_package(CURL REQUIRED)
target_link_libraries(bench_cloud_turn PRIVATE CURL::libcurl GTest::gtest)
