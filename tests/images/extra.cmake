# The developer tool's pictures command is run as a program.
add_dependencies(test_images tolvar-core)
