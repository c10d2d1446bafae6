# The claim race runs tolvar-core twice at once on a folder of its own.
add_dependencies(test_${area} tolvar-core)
