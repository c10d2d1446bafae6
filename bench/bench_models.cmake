# The GGUF writer of the tests makes the file the header read is timed on.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/gguf_writer.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
