// PBKDF2 and HKDF: RFC answers, block boundaries and refusals.
#include "crypto/kdf.h"

#include <gtest/gtest.h>

#include "util.h"

namespace {

using strovo::Bytes;
using strovo::ByteView;
using testutil::Fill;
using testutil::Hex;
using testutil::Seq;
using testutil::ToHex;
using testutil::View;

// RFC 7914, section 11.
TEST(Pbkdf2, Rfc7914Vectors) {
  // The 64 bytes asked for span two 32-byte SHA-256 blocks, so a wrong block counter shows up in
  // the second half of the expected string even when the first half matches.
  EXPECT_EQ(ToHex(kdf::PBKDF2(View("passwd"), View("salt"), 1, 64).view()),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(ToHex(kdf::PBKDF2(View("Password"), View("NaCl"), 80000, 64).view()),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Pbkdf2, BlocksAndLengths) {
  // Two full blocks serve as the reference that the shorter keys below are compared with.
  platform::Secret k64 = kdf::PBKDF2(View("pw"), View("salt"), 3, 64);
  // Key lengths cut the same stream of 32-byte blocks.
  for (long long len : {0, 1, 31, 32, 33, 63}) {
    // Length 0 must give an empty key, not an error. 31 cuts inside the first block, 32 ends
    // exactly on it, and 33 and 63 take 1 and 31 bytes of the second.
    platform::Secret k = kdf::PBKDF2(View("pw"), View("salt"), 3, len);
    ASSERT_EQ(k.size(), static_cast<std::size_t>(len));
    EXPECT_EQ(ToHex(k.view()), ToHex(k64.view().first(static_cast<std::size_t>(len)))) << len;
  }
  // iter 1 returns U1 of every block: with iter 2 the first block changes.
  EXPECT_NE(ToHex(kdf::PBKDF2(View("pw"), View("salt"), 1, 32).view()),
            ToHex(kdf::PBKDF2(View("pw"), View("salt"), 2, 32).view()));
}

TEST(Pbkdf2, Refusals) {
  for (long long iter : {0LL, -1LL, -1000000LL}) {
    // A try block instead of EXPECT_THROW, because the message text is checked as well as the
    // type.
    try {
      (void)kdf::PBKDF2(View("pw"), View("salt"), iter, 32);
      // ADD_FAILURE is not fatal, so the remaining iteration counts are still tried.
      ADD_FAILURE() << "iter " << iter << " accepted";
    } catch (const kdf::CallerError& e) {
      EXPECT_STREQ(e.what(), "kdf: iter must be >= 1");
    }
  }
  EXPECT_THROW((void)kdf::PBKDF2(View("pw"), View("salt"), 1, -1), kdf::CallerError);
}

// RFC 5869, Appendix A, test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    Bytes ikm, salt, info;
    long long len;
    const char* okm;
  };
  // The output lengths are no multiples of 32: 42 is one block plus 10 bytes, 82 is two blocks
  // plus 18. The third case has neither salt nor info.
  Case cases[] = {
      {Fill(22, 0x0b), Seq(13), Seq(10, 0xf0), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Seq(80), Seq(80, 0x60), Seq(80, 0xb0), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Fill(22, 0x0b), Bytes(), Bytes(), 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(kdf::HKDF(c.ikm, ByteView(c.salt), c.info, c.len).view()), c.okm);
}

TEST(Hkdf, NoSaltEqualsEmptySalt) {
  Bytes ikm = Seq(32, 9);
  std::string none = ToHex(kdf::HKDF(ikm, std::nullopt, View("index"), 32).view());
  // HMAC pads a short key with zeros up to its block size, so a missing salt, an empty one and 32
  // zero bytes all key the extract step alike.
  EXPECT_EQ(none, ToHex(kdf::HKDF(ikm, ByteView(), View("index"), 32).view()));
  EXPECT_EQ(none, ToHex(kdf::HKDF(ikm, ByteView(Fill(32, 0)), View("index"), 32).view()));
  // Only the info differs here, so keys derived for different purposes from one secret must come
  // out different.
  EXPECT_NE(none, ToHex(kdf::HKDF(ikm, std::nullopt, View("entry"), 32).view()));
}

TEST(Hkdf, LengthsAndRefusals) {
  Bytes ikm = Seq(32);
  // 8160 is 255 * 32, the most HKDF-SHA256 can give, since its block counter is a single byte
  // starting at 1.
  platform::Secret longest = kdf::HKDF(ikm, std::nullopt, View("x"), 8160);
  ASSERT_EQ(longest.size(), 8160u);
  for (long long len : {0, 1, 32, 33, 100})
    EXPECT_EQ(ToHex(kdf::HKDF(ikm, std::nullopt, View("x"), len).view()),
              ToHex(longest.view().first(static_cast<std::size_t>(len))));
  EXPECT_THROW((void)kdf::HKDF(ikm, std::nullopt, View("x"), -1), kdf::CallerError);
  // One byte more would need block 256, which the counter cannot express.
  EXPECT_THROW((void)kdf::HKDF(ikm, std::nullopt, View("x"), 8161), kdf::CallerError);
}

}  // namespace
