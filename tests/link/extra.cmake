# The link's tests run two real stores against each other over socket pairs.
target_link_libraries(test_${area} PRIVATE tolvar_link)
