# The end-to-end tests drive the real program.
add_dependencies(test_ui tolvar)
set_property(TARGET test_ui APPEND PROPERTY LINK_LIBRARIES SQLite::SQLite3)
# Every start of the real app prepares the at-rest key in the one session
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
