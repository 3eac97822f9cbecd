/*
 * Checks hex text and fixed-width integers against literal byte lists, so a swapped byte order or
 * digit case shows up directly. Integers are written into one shared buffer, compared byte by byte
 * and, where a getter is called, read back from those same bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/coding.h"

namespace {

using strovo::Bytes;

Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

TEST(CodingTest, HexEncodesAndDecodes) {
  struct Case {
    Bytes raw;
    std::string hex;
  } cases[] = {
      {B({}), ""},
      {B({0x00}), "00"},
      {B({0x0f, 0xa0, 0xff}), "0fa0ff"},
      {B({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}), "123456789abcdef0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coding::HexEncode(c.raw), c.hex);
    auto back = coding::HexDecode(c.hex);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.raw) << c.hex;
  }
  // Upper-case digits are read too; the encoder writes lower case only.
  EXPECT_EQ(coding::HexDecode("0FA0FF"), B({0x0f, 0xa0, 0xff}));
  // Both ways to be malformed are covered: "0" and "abc" have an odd length, while "0g", "g0" and
  // "0x" have an even one and must fail on a character. The last string is one letter in two UTF-8
  // bytes.
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "0x", "\xc3\xa4"})
    EXPECT_FALSE(coding::HexDecode(bad)) << bad;
}

TEST(CodingTest, FixedWidthIntegersInBothOrders) {
  std::uint8_t b[8];
  coding::PutBE16(b, 0x1234);
  // The buffer is reused, so only the bytes just written are compared.
  EXPECT_EQ(Bytes(b, 2), B({0x12, 0x34}));
  EXPECT_EQ(coding::GetBE16(b), 0x1234);
  coding::PutBE32(b, 0x89abcdefu);
  EXPECT_EQ(Bytes(b, 4), B({0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(coding::GetBE32(b), 0x89abcdefu);
  coding::PutBE64(b, 0x0102030405060788ull);
  EXPECT_EQ(Bytes(b, 8), B({1, 2, 3, 4, 5, 6, 7, 0x88}));
  EXPECT_EQ(coding::GetBE64(b), 0x0102030405060788ull);
  coding::PutLE32(b, 0x89abcdefu);
  EXPECT_EQ(Bytes(b, 4), B({0xef, 0xcd, 0xab, 0x89}));
  coding::PutLE64(b, 0x0102030405060788ull);
  EXPECT_EQ(Bytes(b, 8), B({0x88, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(coding::GetLE64(b), 0x0102030405060788ull);
}

}  // namespace
