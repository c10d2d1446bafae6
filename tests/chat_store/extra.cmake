# The PDF tests pack their content streams as the format does.
find_package(ZLIB REQUIRED)
target_link_libraries(test_${area} PRIVATE ZLIB::ZLIB)
