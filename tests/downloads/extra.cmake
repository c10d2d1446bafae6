# The tool tests start the core, which makes or reads the at-rest key in the
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
# The tool tests run the developer tool as its own process.
add_dependencies(test_${area} tolvar-core)
