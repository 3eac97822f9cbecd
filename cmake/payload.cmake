# The payload folder that `strovo provision -payload` copies onto a stick:
#
#   <build>/payload/Entsperren-Windows.exe  strovo-unlock for Windows x86-64
#   <build>/payload/Entsperren-Linux        strovo-unlock for Linux x86-64
#   <build>/payload/LIESMICH.txt            the recipient's read-me (payload/)
#
# Built by `cmake --build <build> --target payload` (not part of the default
# build: the Windows program takes a cross build of its own in <build>-win).
#
# Entsperren-Linux is linked fully statically (glibc, libstdc++, libgcc and
# OpenSSL's libcrypto included), so it starts on any x86-64 Linux without
# installing anything, whatever its C library version. It needs no name
# service: it only listens on the numeric address 127.0.0.1.

if(STROVO_WINDOWS)
  return()
endif()

set(STROVO_PAYLOAD_DIR ${CMAKE_BINARY_DIR}/payload)
set(STROVO_WIN_BUILD_DIR ${CMAKE_BINARY_DIR}-win CACHE PATH "Cross build for Windows used by the payload")

add_executable(entsperren-linux EXCLUDE_FROM_ALL src/unlock/main.cc)
target_link_libraries(entsperren-linux PRIVATE strovo_unlock_lib strovo_version)
set_target_properties(entsperren-linux PROPERTIES
  OUTPUT_NAME Entsperren-Linux
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/portable
  STROVO_STATIC_CRYPTO ON)
target_link_options(entsperren-linux PRIVATE -static -no-pie -s)

# The Windows program comes from the cross build in <build>-win, configured
# with the same arguments as scripts/test.d/50-windows.sh so that both share
# it.
add_custom_target(strovo_windows
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${STROVO_WIN_BUILD_DIR} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DSTROVO_BENCH=OFF
  COMMAND ${CMAKE_COMMAND} --build ${STROVO_WIN_BUILD_DIR} --target strovo-unlock strovo
  COMMENT "Cross build for Windows in ${STROVO_WIN_BUILD_DIR}"
  USES_TERMINAL
  VERBATIM)

# The stick gets the programs without their debugging information. -p keeps
# the link's time stamp in the PE header: stripping one program twice gives
# the same bytes, so a release can be compared with the tested program.
find_program(STROVO_MINGW_STRIP x86_64-w64-mingw32-strip)
if(STROVO_MINGW_STRIP)
  set(win_copy ${STROVO_MINGW_STRIP} -p -o ${STROVO_PAYLOAD_DIR}/Entsperren-Windows.exe ${STROVO_WIN_BUILD_DIR}/strovo-unlock.exe)
else()
  set(win_copy ${CMAKE_COMMAND} -E copy ${STROVO_WIN_BUILD_DIR}/strovo-unlock.exe ${STROVO_PAYLOAD_DIR}/Entsperren-Windows.exe)
endif()

add_custom_target(payload
  COMMAND ${CMAKE_COMMAND} -E make_directory ${STROVO_PAYLOAD_DIR}
  COMMAND ${win_copy}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:entsperren-linux> ${STROVO_PAYLOAD_DIR}/Entsperren-Linux
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/payload/LIESMICH.txt ${STROVO_PAYLOAD_DIR}/LIESMICH.txt
  DEPENDS entsperren-linux strovo_windows ${CMAKE_SOURCE_DIR}/payload/LIESMICH.txt
  COMMENT "Payload: ${STROVO_PAYLOAD_DIR}"
  VERBATIM)
