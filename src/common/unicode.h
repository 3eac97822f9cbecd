// Unicode helpers on UTF-8 text that do not depend on the C locale:
// white-space trimming and upper-casing.
#pragma once

#include <cstddef>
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

// c by the same simple mapping.
char32_t UpperCase(char32_t c);

// Writes c as UTF-8 into out, which has room for four bytes; returns the
// number of bytes written.
std::size_t EncodeUtf8(char32_t c, char* out);

// Appends s in upper case, as ToUpper, to out: anything with an
// append(const char*, size_t), so that a secret's letters can go straight
// into the buffer that keeps them.
template <class Out>
void AppendUpper(Out& out, std::string_view s);

// Whether a and b are equal once ASCII letters are folded to one case
// (header names, media types); other bytes must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// Appends c as UTF-8.
void AppendUtf8(std::string& out, char32_t c);

// Decodes one code point at s[i], advancing i; an invalid or truncated
// sequence consumes one byte and yields U+FFFD with ok = false.
char32_t DecodeUtf8(std::string_view s, std::size_t& i, bool& ok);

template <class Out>
void AppendUpper(Out& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char c0 = s[i];
    if (static_cast<unsigned char>(c0) < 0x80) {
      char up = (c0 >= 'a' && c0 <= 'z') ? static_cast<char>(c0 - 32) : c0;
      out.append(&up, 1);
      ++i;
      continue;
    }
    bool ok;
    char buf[4];
    out.append(buf, EncodeUtf8(UpperCase(DecodeUtf8(s, i, ok)), buf));
  }
}

}  // namespace text
