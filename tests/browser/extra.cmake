# Browser tests: Debian's headless Chromium, driven by playwright-core from
# npm, against the real strovo-unlock serving containers made by
# browser_fixture. Screenshots go to the build folder.
# The Windows build runs its programs under wine; the page is tested here.
if(CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()

add_executable(browser_fixture ${CMAKE_CURRENT_LIST_DIR}/fixture.cc)
target_link_libraries(browser_fixture PRIVATE strovo_core)

find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "node not found: the browser tests are not registered")
  return()
endif()

add_test(NAME browser_page
  COMMAND ${NODE_EXECUTABLE} --test --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/page.test.js
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(browser_page PROPERTIES
  TIMEOUT 900
  ENVIRONMENT "STROVO_UNLOCK=$<TARGET_FILE:strovo-unlock>;BROWSER_FIXTURE=$<TARGET_FILE:browser_fixture>;STROVO_UI_HTML=${CMAKE_SOURCE_DIR}/src/unlock/ui.html;BROWSER_ARTIFACTS=${CMAKE_BINARY_DIR}/browser-artifacts")
