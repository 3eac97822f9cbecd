// Known-answer tests of the platform's cryptographic services. The same
// vectors run against every backend (OpenSSL here, CNG in the Windows build).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

#include "platform/crypto.h"

namespace {

using strovo::Bytes;

// Reads two digits at a time, so the input must be bare hex without spaces, and an odd last digit
// is dropped: "abc" gives the single byte 0xab. std::stoi throws if a pair does not start with a
// number.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Writes the high nibble first and in lower case, so expected strings must be lower case too: 0x5B
// becomes "5b".
std::string ToHex(strovo::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// NIST GCM test vectors (the AES-256 cases of the original GCM paper,
// test cases 15 and 16).
TEST(AesGcm, KnownAnswers) {
  Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = Hex("cafebabefacedbaddecaf888");
  // 60 bytes, so the last AES block is only partly filled (three of 16 bytes and one of 12).
  Bytes pt = Hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto g = platform::AesGcm::New(key);
  ASSERT_TRUE(g.ok());
  auto sealed = g->Seal(iv, pt, aad);
  ASSERT_TRUE(sealed.ok());
  // Seal returns the ciphertext with the 16-byte tag appended: the first literal is the 60 bytes
  // of ciphertext, the second the tag.
  EXPECT_EQ(ToHex(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = g->Open(iv, *sealed, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, pt);

  // Test case 13: empty plaintext, no additional data, zero key and nonce.
  auto z = platform::AesGcm::New(Bytes(32, 0));
  ASSERT_TRUE(z.ok());
  // With nothing to encrypt, the result is the tag alone.
  auto tag = z->Seal(Bytes(12, 0), {}, {});
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(ToHex(*tag), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(AesGcm, RefusesTamperingAndWrongSizes) {
  Bytes key(32, 7), nonce(12, 1), pt = {1, 2, 3, 4, 5};
  auto g = platform::AesGcm::New(key);
  ASSERT_TRUE(g.ok());
  auto sealed = *g->Seal(nonce, pt, strovo::AsBytes("ad"));
  // Sealed data is 5 bytes of ciphertext plus 16 of tag. One bit is flipped in each of the 21
  // positions, so both parts are shown to be authenticated.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(g->Open(nonce, bad, strovo::AsBytes("ad")).has_value()) << i;
  }
  // The additional data and the nonce are not part of the sealed bytes, yet a change in either
  // must make Open fail.
  EXPECT_FALSE(g->Open(nonce, sealed, strovo::AsBytes("ae")).has_value());
  EXPECT_FALSE(g->Open(Bytes(12, 2), sealed, strovo::AsBytes("ad")).has_value());
  // 15 bytes cannot even hold a tag, so the length has to be checked before the tag is split off.
  EXPECT_FALSE(g->Open(nonce, Bytes(15, 0), {}).has_value());
  // 16 bytes would be a valid AES-128 key, but New refuses it.
  EXPECT_FALSE(platform::AesGcm::New(Bytes(16, 0)).ok());
  // In place, both ways.
  Bytes buf = pt;
  // The buffer needs room for the tag: 5 bytes of text grow to 21. The input view covers only the
  // first 5, while the output starts at the same address and fills all 21.
  buf.resize(pt.size() + 16);
  ASSERT_TRUE(g->Seal(nonce, strovo::ByteView(buf.data(), pt.size()), {}, buf.data()).ok());
  ASSERT_TRUE(g->Open(nonce, buf, {}, buf.data()));
  // Only the first 5 bytes hold plaintext after Open, so the comparison leaves out the rest of the
  // buffer.
  EXPECT_EQ(Bytes(buf.data(), pt.size()), pt);
}

// RFC 4231 test cases 1, 2 and 6 (key longer than the block).
TEST(HmacSha256, Rfc4231) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  } cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {strovo::Bytes(strovo::AsBytes("Jefe").begin(), strovo::AsBytes("Jefe").end()), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    platform::HmacSha256 h(c.key);
    uint8_t out[32];
    // Split the message to exercise streaming, then reuse after Reset.
    auto d = strovo::AsBytes(c.data);
    // "Hi There" goes in as two updates of 4 bytes, which must give the same MAC as one of 8.
    h.Update(d.subspan(0, d.size() / 2));
    h.Update(d.subspan(d.size() / 2));
    h.Final(out);
    EXPECT_EQ(ToHex({out, 32}), c.mac);
    // Reset returns to the keyed start state. The key is not passed again, so the second MAC
    // matches only if the object kept it.
    h.Reset();
    h.Update(d);
    h.Final(out);
    EXPECT_EQ(ToHex({out, 32}), c.mac);
  }
}

TEST(Random, FillsAndDiffers) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(platform::RandomFill(a).ok());
  ASSERT_TRUE(platform::RandomFill(b).ok());
  EXPECT_NE(a, b);
  // No number lies below 0, so this bound is an error, while a bound of 1 leaves 0 as the only
  // answer.
  EXPECT_FALSE(platform::RandomBelow(0).ok());
  EXPECT_EQ(*platform::RandomBelow(1), 0u);
  std::set<uint64_t> seen;
  // The chance that 2000 even draws miss one of the ten values is about 10 * 0.9^2000, far too
  // small to make this test fail by accident.
  for (int i = 0; i < 2000; ++i) {
    auto v = platform::RandomBelow(10);
    ASSERT_TRUE(v.ok());
    ASSERT_LT(*v, 10u);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 10u);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(platform::ConstantTimeEqual(a, b));
  EXPECT_FALSE(platform::ConstantTimeEqual(a, c));
  // d is a prefix of a, so comparing only the shared bytes would wrongly call them equal.
  EXPECT_FALSE(platform::ConstantTimeEqual(a, d));
  EXPECT_TRUE(platform::ConstantTimeEqual({}, {}));
}

}  // namespace
