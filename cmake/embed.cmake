# Builds the recipient's page (src/unlock/ui.html) into strovo-unlock.
#
# strovo_embed_ui(target) adds a generated source to the target that defines
# kUiHtml / kUiHtmlSize (declared in src/unlock/ui_page.h). The source is
# written at build time by this same file run as a script (cmake -P), and is
# written again whenever ui.html changes, so the page is never copied into
# C++ by hand.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: EMBED_IN (the page) -> EMBED_OUT (a C++ source).
  file(READ "${EMBED_IN}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # One string literal per 32 bytes, every byte as a \x escape (each escape is
  # followed by a backslash or a quote, so none runs into the next byte).
  string(REPEAT "[0-9a-f][0-9a-f]" 32 line)
  string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REGEX REPLACE "\n$" "" hex "${hex}")
  string(REPLACE "\n" "\"\n  \"" hex "${hex}")
  set(body "// Generated from src/unlock/ui.html by cmake/embed.cmake. Do not edit.\n")
  string(APPEND body "#include \"unlock/ui_page.h\"\n\n")
  string(APPEND body "// The literal's closing zero is not counted in kUiHtmlSize.\n")
  string(APPEND body "extern const char kUiHtml[] =\n  \"${hex}\";\n")
  string(APPEND body "extern const std::size_t kUiHtmlSize = ${size};\n")
  string(APPEND body "static_assert(sizeof(kUiHtml) == ${size} + 1);\n")
  # Rewrite only on a change, so an unchanged page does not recompile.
  set(old "")
  if(EXISTS "${EMBED_OUT}")
    file(READ "${EMBED_OUT}" old)
  endif()
  if(NOT old STREQUAL body)
    file(WRITE "${EMBED_OUT}" "${body}")
  endif()
  return()
endif()

set(STROVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(strovo_embed_ui target)
  set(in "${CMAKE_SOURCE_DIR}/src/unlock/ui.html")
  set(out "${CMAKE_BINARY_DIR}/generated/unlock/ui_page.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DEMBED_IN=${in} -DEMBED_OUT=${out} -P "${STROVO_EMBED_SCRIPT}"
    DEPENDS "${in}" "${STROVO_EMBED_SCRIPT}"
    COMMENT "Embedding ui.html"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}/src")
endfunction()
