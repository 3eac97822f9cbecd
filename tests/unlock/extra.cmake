# The end-to-end tests run the built program.
if(TARGET strovo-unlock)
  add_dependencies(test_unlock strovo-unlock)
endif()
