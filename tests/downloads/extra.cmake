# The tool tests run the developer tool as its own process.
add_dependencies(test_${area} tolvar-core)
