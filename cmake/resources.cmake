# Windows resources for each program file, from one place: version
# information (German product and file description, the project's version),
# the icon and the manifest (long paths, UTF-8 code page, Windows 7 to 11,
# no elevation).
#
#   strovo_resources(TARGET FILE_NAME DESCRIPTION)

if(NOT STROVO_WINDOWS)
  function(strovo_resources)
  endfunction()
  return()
endif()

enable_language(RC)
# The .rc files are UTF-8 (umlauts in the descriptions).
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")

function(strovo_resources target file description)
  set(STROVO_RES_NAME ${target})
  set(STROVO_RES_FILE ${file})
  set(STROVO_RES_DESCRIPTION ${description})
  set(STROVO_RES_VERSION4 "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(STROVO_RES_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(STROVO_RES_ICON ${CMAKE_SOURCE_DIR}/cmake/resources/strovo.ico)
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(STROVO_RES_MANIFEST ${dir}/app.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/resources/app.manifest.in ${dir}/app.manifest @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/resources/app.rc.in ${dir}/app.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/app.rc)
  set_source_files_properties(${dir}/app.rc PROPERTIES
    OBJECT_DEPENDS "${STROVO_RES_ICON};${dir}/app.manifest")
endfunction()
