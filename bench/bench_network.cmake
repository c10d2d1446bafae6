# The network benchmark runs on the same store the network tests make.
target_sources(bench_network PRIVATE ${PROJECT_SOURCE_DIR}/tests/network/fixture.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/support/migrated_store.cpp)
target_include_directories(bench_network PRIVATE ${PROJECT_SOURCE_DIR}/tests)
