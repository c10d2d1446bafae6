# The sitter tests run the real program.
add_dependencies(test_shell tolvar)
# Every start of the real app prepares the at-rest key in the one session
# keychain; starts in parallel would race to make it.
set(area_properties RESOURCE_LOCK keychain)
