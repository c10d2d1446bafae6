# The sitter tests run the real program.
add_dependencies(test_shell tolvar)
