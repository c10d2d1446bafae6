# The engine runs behind the app's own sitter; the tool test runs tolvar-core.
if(TARGET tolvar)
  add_dependencies(test_engine_host tolvar)
endif()
add_dependencies(test_engine_host tolvar-core)
# The tool tests start the core, which makes or reads the at-rest key in the
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
