# The tool tests start the core, which makes or reads the at-rest key in the
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
# The PDF tests pack their content streams as the format does.
find_package(ZLIB REQUIRED)
target_link_libraries(test_${area} PRIVATE ZLIB::ZLIB)
