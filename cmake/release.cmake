# Releases of the administrator's tool, built by
#
#   cmake --build <build> --target release
#
# into <build>/release:
#
#   strovo_<version>_<arch>.deb        Debian 12 package: /usr/bin/strovo and
#                                      the payload folder in
#                                      /usr/share/strovo/payload
#   strovo-<version>-windows-x64.zip   strovo-<version>-windows-x64/ with
#                                      strovo.exe, payload/ and ANLEITUNG.txt
#
# Both carry the payload folder of the `payload` target and the programs of
# this build (the Windows ones from the cross build in <build>-win) without
# their debugging information. tests/release/check.sh compares them with the
# files the tests ran.

if(STROVO_WINDOWS OR NOT TARGET strovo OR NOT TARGET payload)
  return()
endif()

set(STROVO_RELEASE_DIR ${CMAKE_BINARY_DIR}/release)
set(STROVO_PAYLOAD_INSTALL_DIR share/strovo/payload)

# ---- Debian package (CPack) --------------------------------------------------
install(TARGETS strovo RUNTIME DESTINATION bin)
install(CODE "
  if(NOT EXISTS \"${STROVO_PAYLOAD_DIR}/Entsperren-Windows.exe\")
    message(FATAL_ERROR \"Kein Payload-Ordner: zuerst cmake --build ${CMAKE_BINARY_DIR} --target payload\")
  endif()")
install(DIRECTORY ${STROVO_PAYLOAD_DIR}/ DESTINATION ${STROVO_PAYLOAD_INSTALL_DIR} USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME strovo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${STROVO_RELEASE_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Verschlüsselte USB-Sticks mit eigenem Entsperr-Programm")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "strovo legt verschlüsselte Container an, richtet USB-Sticks ein und klont sie.\n"
  "Jeder Stick bekommt das Entsperr-Programm für Windows und Linux aus\n"
  "/usr/share/strovo/payload (strovo provision -payload /usr/share/strovo/payload).")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "strovo <strovo@localhost>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Only the release target makes packages; `cpack` alone would miss the
# payload. The default `package` target stays, for a build that has it.
include(CPack)

# ---- Windows zip ---------------------------------------------------------------
set(win_name strovo-${PROJECT_VERSION}-windows-x64)
set(win_stage ${STROVO_RELEASE_DIR}/${win_name})
find_program(STROVO_MINGW_STRIP x86_64-w64-mingw32-strip)

add_custom_target(release
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${win_stage} ${STROVO_RELEASE_DIR}/${win_name}.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${win_stage}
  COMMAND ${STROVO_MINGW_STRIP} -p -o ${win_stage}/strovo.exe ${STROVO_WIN_BUILD_DIR}/strovo.exe
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${STROVO_PAYLOAD_DIR} ${win_stage}/payload
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/ANLEITUNG.txt ${win_stage}/ANLEITUNG.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${STROVO_RELEASE_DIR}
    ${CMAKE_COMMAND} -E tar cf ${win_name}.zip --format=zip ${win_name}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${win_stage}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${STROVO_RELEASE_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${STROVO_RELEASE_DIR}/_CPack_Packages
  DEPENDS strovo payload ${CMAKE_SOURCE_DIR}/packaging/ANLEITUNG.txt
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Releases in ${STROVO_RELEASE_DIR}"
  USES_TERMINAL
  VERBATIM)
