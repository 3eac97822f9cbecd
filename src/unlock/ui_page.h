// The recipient's page, built into the program from src/unlock/ui.html
// (see cmake/embed.cmake). Served unchanged on "/".
#pragma once

#include <cstddef>
#include <string_view>

// kUiHtml holds kUiHtmlSize bytes of UTF-8 HTML, followed by a zero byte
// that kUiHtmlSize does not count.
extern const char kUiHtml[];
extern const std::size_t kUiHtmlSize;

inline std::string_view UiHtml() { return {kUiHtml, kUiHtmlSize}; }
