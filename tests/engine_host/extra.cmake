# The engine runs behind the app's own sitter; the tool test runs tolvar-core.
if(TARGET tolvar)
  add_dependencies(test_engine_host tolvar)
endif()
add_dependencies(test_engine_host tolvar-core)
