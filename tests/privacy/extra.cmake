# The tool tests start the core, which makes or reads the at-rest key in the
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
