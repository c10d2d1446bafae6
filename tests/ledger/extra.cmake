# The tool tests run tolvar-core on a folder of their own.
add_dependencies(test_${area} tolvar-core)
