# The PDF is made by the tests' own PDF maker.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/pdf_maker.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
