# The end-to-end tests drive the real program.
add_dependencies(test_ui tolvar)
set_property(TARGET test_ui APPEND PROPERTY LINK_LIBRARIES SQLite::SQLite3)
