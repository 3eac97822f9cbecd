# The end-to-end tests run the built program.
add_dependencies(test_strovo strovo)
