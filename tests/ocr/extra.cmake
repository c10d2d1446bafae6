# A test runs the tool from a folder of its own, to see where it finds its file readers.
add_dependencies(test_${area} tolvar-core)
