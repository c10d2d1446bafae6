# The egress benchmark downloads from the tests' fake hub, on a store the tests make.
target_sources(bench_egress PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fake_hub.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/support/temp_dir.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/support/hub_fixtures.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/support/migrated_store.cpp)
target_include_directories(bench_egress PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_egress PRIVATE TOLVAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(bench_egress PRIVATE OpenSSL::SSL GTest::gtest)
