# The companion engines run behind the app's own sitter.
if(TARGET tolvar)
  add_dependencies(test_companions tolvar)
endif()
add_dependencies(test_companions tolvar-core)
# The tool tests start the core, which makes or reads the at-rest key in the
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
