/*
 * Decodes and encodes UTF-8 and builds trimming and upper-casing on that. DecodeUtf8 does the
 * validation and moves forward even on bad input, which is what lets the loops in TrimSpace end.
 * Upper-casing looks up code points in a table of ranges.
 */
#include "common/unicode.h"

#include <algorithm>
#include <cstdint>

namespace text {

namespace {
// Code points first, first + stride, ... up to last map to themselves plus delta; with stride 2
// every other one is left alone.
struct UpperRange {
  char32_t first, last;
  std::int32_t delta;
  std::uint8_t stride;
};
#include "common/unicode_upper.inc"
}  // namespace

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Surrogates and values above 0x10FFFF are not rejected here; the caller passes valid code points.
std::size_t EncodeUtf8(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void AppendUtf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, EncodeUtf8(c, buf));
}

// Needs i < s.size(), since the first byte is read unchecked.
char32_t DecodeUtf8(std::string_view s, std::size_t& i, bool& ok) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c0 = b(i);
  ok = true;
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int n = 0;
  char32_t cp = 0, min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 1, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 2, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 3, cp = c0 & 0x07, min = 0x10000;
  }
  // n stays 0 for lead bytes that can't start a sequence (0x80..0xC1, 0xF5..0xFF). The last byte
  // is at i + n: with size 3, i = 1 and n = 2 the sequence is cut off.
  if (n == 0 || i + n >= s.size()) ok = false;
  if (ok) {
    // E2 82 AC: cp goes from 0x2 to 0x82 to 0x20AC.
    for (int k = 1; k <= n; ++k) {
      std::uint8_t ck = b(i + k);
      if ((ck & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (ck & 0x3F);
    }
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past the last
  // code point.
  if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
  if (!ok) {
    // Skipping just one byte lets a valid character right after the bad byte still be decoded.
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    bool ok;
    char32_t c = DecodeUtf8(s, j, ok);
    if (!ok || !IsSpace(c)) break;
    start = j;
  }
  // Scan forward and remember where the last non-space character ended, so
  // that multi-byte sequences are never split.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    bool ok;
    char32_t c = DecodeUtf8(s, i, ok);
    if (!ok || !IsSpace(c)) end = i;
  }
  return s.substr(start, end - start);
}

char32_t UpperCase(char32_t c) {
  // Finds the first range starting after c, so the one before it is the only candidate; this
  // relies on the table being sorted by first.
  auto it = std::upper_bound(std::begin(kUpperRanges), std::end(kUpperRanges), c,
                             [](char32_t v, const UpperRange& r) { return v < r.first; });
  if (it == std::begin(kUpperRanges)) return c;
  --it;
  if (c > it->last || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

std::string ToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendUpper(out, s);
  return out;
}

}  // namespace text
