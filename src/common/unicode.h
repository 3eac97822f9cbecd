// Unicode helpers on UTF-8 text that do not depend on the C locale:
// white-space trimming and upper-casing.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether c has the Unicode White_Space property (tab to carriage return,
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpace(char32_t c);

// s without leading and trailing Unicode white space. Invalid UTF-8 is
// treated as non-space and kept.
std::string_view TrimSpace(std::string_view s);

// s in upper case, each code point by its simple (one-to-one) Unicode
// mapping without language-specific rules: "ǆ" becomes "Ǆ", "ı" and "i"
// become "I", while "ß", "ŉ" and "ﬀ", whose upper case is more than one
// code point, stay as they are. Each invalid UTF-8 byte becomes U+FFFD.
std::string ToUpper(std::string_view s);

// Whether a and b are equal once ASCII letters are folded to one case
// (header names, media types); other bytes must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Appends c as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Decodes one code point at s[i], advancing i; an invalid or truncated
// sequence consumes one byte and yields U+FFFD with ok = false.
char32_t DecodeUtf8(std::string_view s, std::size_t& i, bool& ok);

}  // namespace text
