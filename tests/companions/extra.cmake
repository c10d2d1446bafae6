# The companion engines run behind the app's own sitter.
if(TARGET tolvar)
  add_dependencies(test_companions tolvar)
endif()
add_dependencies(test_companions tolvar-core)
