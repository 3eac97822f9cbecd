/*
 * Converts bytes to hexadecimal text and back, stateless in both directions.
 */
#include "common/coding.h"

namespace coding {

std::string HexEncode(strovo::ByteView b) {
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = kHexLower[b[i] >> 4];
    s[2 * i + 1] = kHexLower[b[i] & 15];
  }
  return s;
}

std::optional<strovo::Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  strovo::Bytes out(s.size() / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Both digits are checked before they are joined, since -1 marks a non-hex character: "1f"
    // gives 1 and 15, so 1 << 4 | 15 = 31.
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace coding
