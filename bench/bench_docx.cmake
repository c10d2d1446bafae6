# The package is made by the tests' own Word file maker.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/docx_maker.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
