# The end-to-end tests run the built program.
if(TARGET strovo)
  add_dependencies(test_strovo strovo)
endif()
