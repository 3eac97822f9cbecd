// The container format read and written by hand, the way a second
// implementation would: the engine's files are taken apart with the
// platform's AES-GCM and the key-derivation functions alone, and containers
// assembled byte by byte open through the engine.
#include <gtest/gtest.h>

#include <cstring>

#include "common/json.h"
#include "crypto/argon2.h"
#include "crypto/kdf.h"
#include "helpers.h"
#include "platform/crypto.h"

namespace vault_test {
namespace {

// The length of a full chunk of plain data and of the whole index block, so entry data starts at
// 4096 + 1048576 = 1052672.
constexpr std::size_t MiB = 1048576;

Bytes B(std::string_view s) { return Bytes(strovo::AsBytes(s).begin(), strovo::AsBytes(s).end()); }
// Writes v as n bytes, highest first: be(258, 4) gives 00 00 01 02. Higher bits that do not fit
// are dropped, and n must not exceed 8, since a shift by 64 or more is undefined.
Bytes be(std::uint64_t v, int n) {
  Bytes b(n, 0);
  for (int i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  return b;
}
// The inverse of be. The caller must make sure that off + n lies within b.
std::uint64_t rd(const Bytes& b, std::size_t off, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[off + i];
  return v;
}
// Reads two digits per byte, so a lone last digit is dropped.
Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// A derived key as plain bytes, for the sums done by hand here.
Bytes plain(const platform::Secret& key) { return Bytes(key.data(), key.size()); }
// The info string separates the keys: the same vault key gives one key for the index and another
// for each entry ID.
Bytes hkdf(const Bytes& ikm, std::string_view info) {
  return plain(kdf::HKDF(ikm, std::nullopt, strovo::AsBytes(info), 32));
}

std::optional<Bytes> gcmOpen(const Bytes& key, const Bytes& nonce, const Bytes& sealed, const Bytes& ad) {
  auto g = platform::AesGcm::New(key);
  EXPECT_TRUE(g.ok());
  return g->Open(nonce, sealed, ad);
}
// The result is 16 bytes longer than the input because the tag follows the ciphertext: a 32-byte
// vault key becomes the 48 bytes a slot holds.
Bytes gcmSeal(const Bytes& key, const Bytes& nonce, const Bytes& plain, const Bytes& ad) {
  auto g = platform::AesGcm::New(key);
  EXPECT_TRUE(g.ok());
  return *g->Seal(nonce, plain, ad);
}

class BytesTest : public ScratchTest {};

// Works inwards as a reader must: header, slots, vault key, index, chunks. Each stage needs what
// the one before it gave, hence the ASSERTs on the way.
TEST_F(BytesTest, EngineContainerTakenApartByHand) {
  fs::path p = path("c.strovo");
  auto opts = smallOpts();
  opts.MemKiB = 80;
  opts.Time = 2;
  opts.Lanes = 2;
  opts.FailMax = 5;
  opts.FailAction = 1;
  opts.CompanyKey = "firma";
  auto c = vault::Create(p, "geheim", opts);
  ASSERT_TRUE(c.ok());
  // Five bytes over one MiB forces a second, short chunk.
  const std::string first = pattern(MiB + 5, 11), second = "<b>&\"x\"";
  StringSource s1(first), s2(second), s3("gone");
  auto e1 = c->vault->Add("groß.bin", s1);
  auto e2 = c->vault->Add("a<b>&c.txt", s2);
  auto e3 = c->vault->Add("weg", s3);
  ASSERT_TRUE(e1.ok() && e2.ok() && e3.ok());
  ASSERT_TRUE(c->vault->Delete(e3->ID).ok());
  ASSERT_TRUE(c->vault->Close().ok());
  const Bytes f = readFile(p);

  // Header fields at their offsets.
  EXPECT_EQ(f.substr(0, 8), B("STROVO01"));
  EXPECT_EQ(rd(f, 8, 2), 1u);
  EXPECT_EQ(rd(f, 10, 2), 2u);
  EXPECT_EQ(rd(f, 12, 4), 2u);
  EXPECT_EQ(rd(f, 64, 4), 0u);
  EXPECT_EQ(rd(f, 68, 4), 5u);
  EXPECT_EQ(rd(f, 72, 4), 80u);
  EXPECT_EQ(f[76], 2);
  EXPECT_EQ(f[77], 1);
  EXPECT_EQ(rd(f, 78, 2), 0u);
  EXPECT_EQ(f.substr(80, 48), Bytes(48, 0));
  // The four slots of 64 bytes end at 128 + 4 * 64 = 384; the rest of the 4096-byte header is
  // zero.
  EXPECT_EQ(f.substr(384, 4096 - 384), Bytes(4096 - 384, 0));
  EXPECT_EQ(hex(f.substr(48, 16)), vault::Peek(p).uuid);
  const Bytes salt = f.substr(16, 32);

  // Each slot: kind, three zero bytes, nonce, 48 sealed bytes under the
  // key-encryption key with the header's 71 bytes plus the kind.
  Bytes aad = f.substr(0, 8) + f.substr(8, 2) + f.substr(10, 2) + f.substr(12, 4) + f.substr(72, 4) +
              f.substr(76, 1) + f.substr(78, 2) + f.substr(16, 32) + f.substr(48, 16);
  // 8+2+2+4+4+1+2+32+16 = 71. The failure counter at 64, the limit at 68 and the action at 77 are
  // left out, so the counter can change without resealing the slots.
  ASSERT_EQ(aad.size(), 71u);
  std::string rec;
  for (char ch : c->recoveryKey.str())
    if (ch != '-') rec += ch;
  // The forms that go into the derivation: the recovery key without its dashes, and the company
  // key in upper case although it was given as "firma".
  const std::string secrets[4] = {"geheim", rec, "FIRMA", ""};
  Bytes vk;
  for (int i = 0; i < 4; ++i) {
    // Slots start at 128, 192, 256 and 320.
    std::size_t s = 128 + 64 * i;
    if (i == 3) {
      EXPECT_EQ(f.substr(s, 64), Bytes(64, 0)) << "slot 3 stays empty";
      continue;
    }
    EXPECT_EQ(f[s], i + 1);
    EXPECT_EQ(f.substr(s + 1, 3), Bytes(3, 0));
    auto kek = argon2::IDKey(strovo::AsBytes(secrets[i]), salt, 2, 80, 2, 32);
    ASSERT_TRUE(kek.ok());
    // The kind byte is authenticated too, so a slot whose kind was altered no longer opens. Nonce
    // at s + 4 and sealed key at s + 16 fill the 64 bytes exactly.
    auto key = gcmOpen(plain(*kek), f.substr(s + 4, 12), f.substr(s + 16, 48), aad + Bytes(1, f[s]));
    ASSERT_TRUE(key.has_value()) << "slot " << i;
    ASSERT_EQ(key->size(), 32u);
    if (i == 0) vk = *key;
    EXPECT_EQ(*key, vk) << "every slot holds the same vault key";
  }

  // The index block: length, nonce, sealed JSON, zero fill.
  const std::size_t L = rd(f, 4096, 4);
  // L counts the 16-byte tag, so anything above 16 means the JSON is not empty.
  ASSERT_GT(L, 16u);
  auto json = gcmOpen(hkdf(vk, "strovo/index"), f.substr(4100, 12), f.substr(4112, L), B("strovo/index/v1"));
  ASSERT_TRUE(json.has_value());
  // Length, nonce and sealed JSON take 16 + L bytes; the fill reaches exactly to 1052672, where
  // the chunks begin.
  EXPECT_EQ(f.substr(4112 + L, MiB - 16 - L), Bytes(MiB - 16 - L, 0));
  std::string want = "[";
  for (const vault::Entry* e : {&*e1, &*e2, &*e3}) {
    if (want.size() > 1) want += ",";
    // The deleted entry keeps its record with size, offset and nonce prefix, but its name is
    // blanked. The "del" field appears for it alone.
    want += "{\"id\":\"" + e->ID + "\",\"name\":" + json::Quote(e == &*e3 ? "" : e->Name) +
            ",\"size\":" + std::to_string(e->Size) + ",\"mtime\":" + std::to_string(e->Modified) +
            ",\"off\":" + std::to_string(e->Offset) + ",\"np\":\"" + e->Nonce + "\"" +
            (e == &*e3 ? ",\"del\":true" : "") + "}";
  }
  want += "]";
  EXPECT_EQ(strovo::AsChars(*json), want);
  // The expected text was itself built with json::Quote, so the escaped form is checked literally
  // here.
  EXPECT_NE(want.find("a\\u003cb\\u003e\\u0026c.txt"), std::string::npos);

  // The chunks, back to back from 1052672, each under the entry key with
  // the nonce prefix and the chunk number.
  std::size_t pos = 4096 + MiB;
  for (const auto& [e, plain] : {std::pair{*e1, first}, std::pair{*e2, second}}) {
    EXPECT_EQ(e.Offset, static_cast<std::int64_t>(pos));
    // The key is derived from the ID as hex text, while the chunks authenticate its raw bytes.
    Bytes key = hkdf(vk, "strovo/file/" + e.ID);
    Bytes id = unhex(e.ID), np = unhex(e.Nonce);
    std::string got;
    // The k == 0 condition gives even an empty entry one chunk, which would be a bare tag. For the
    // first entry the lengths are 1048576 and then 5.
    for (std::uint64_t k = 0; k * MiB < plain.size() || k == 0; ++k) {
      std::size_t len = std::min(MiB, plain.size() - k * MiB);
      // The 4-byte prefix and 8-byte number make the 12-byte nonce. With ID and number
      // authenticated, a chunk moved to another place or entry fails to open.
      auto chunk = gcmOpen(key, np + be(k, 8), f.substr(pos, len + 16), id + be(k, 8));
      ASSERT_TRUE(chunk.has_value()) << "chunk " << k;
      got += strovo::AsChars(*chunk);
      pos += len + 16;
    }
    EXPECT_TRUE(got == plain);
  }
  // "gone" takes 4 bytes plus its 16-byte tag.
  EXPECT_EQ(pos + 16 + 4, f.size()) << "the deleted entry's chunk stays";
}

// A container assembled by hand, as another implementation would write it.
struct Assembled {
  Bytes file;
  std::string password = "pass", slot3Secret = "spare";
  std::string content = pattern(MiB + 3, 5);
  std::string id = "00112233445566778899aabbccddeeff", np = "a1b2c3d4";
};

// Builds header, index block and chunks from fixed values. With kdfId 2 the keys come from
// Argon2id, otherwise from PBKDF2 with memory and lanes zero.
Assembled assemble(std::uint16_t kdfId) {
  Assembled a;
  Bytes salt(32, 0), uuid(16, 0), vk(32, 0);
  for (int i = 0; i < 32; ++i) salt[i] = static_cast<std::uint8_t>(i * 7), vk[i] = static_cast<std::uint8_t>(255 - i);
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<std::uint8_t>(0xC0 | i);
  // The field at offset 12 holds Argon2 passes or PBKDF2 iterations, depending on the function.
  const std::uint32_t t = kdfId == 2 ? 2 : 1000, mem = kdfId == 2 ? 64 : 0;
  const std::uint8_t lanes = kdfId == 2 ? 1 : 0;
  const std::uint16_t flags = 0x0100;  // an unknown flag bit, carried along

  Bytes h(4096, 0);
  // Overwrites in place and never grows h, so each value must fit within the 4096 bytes.
  auto at = [&](std::size_t off, const Bytes& v) { std::copy(v.begin(), v.end(), h.begin() + off); };
  at(0, B("STROVO01"));
  at(8, be(1, 2));
  at(10, be(kdfId, 2));
  at(12, be(t, 4));
  at(16, salt);
  at(48, uuid);
  at(64, be(2, 4));   // two failed attempts so far
  at(68, be(10, 4));
  at(72, be(mem, 4));
  h[76] = lanes;
  h[77] = 0;
  at(78, be(flags, 2));
  h[90] = 0x5A;  // reserved bytes that a reader ignores
  // Must match the header fields byte for byte, unknown flag included, or the slots will not open.
  Bytes aad = B("STROVO01") + be(1, 2) + be(kdfId, 2) + be(t, 4) + be(mem, 4) + Bytes(1, lanes) + be(flags, 2) +
              salt + uuid;
  auto kek = [&](const std::string& secret) {
    if (kdfId == 2) return plain(*argon2::IDKey(strovo::AsBytes(secret), salt, t, mem, lanes, 32));
    return plain(kdf::PBKDF2(strovo::AsBytes(secret), salt, t, 32));
  };
  // Slot 0 for the password; slot 3, which no engine writes, with kind 2.
  const std::pair<int, std::string> slots[] = {{0, a.password}, {3, a.slot3Secret}};
  for (const auto& [i, secret] : slots) {
    std::uint8_t kind = i == 0 ? 1 : 2;
    Bytes nonce(12, static_cast<std::uint8_t>(0x10 + i));
    // Both slots seal the same vault key, so either secret opens the container.
    Bytes sealed = gcmSeal(kek(secret), nonce, vk, aad + Bytes(1, kind));
    h[128 + 64 * i] = kind;
    at(132 + 64 * i, nonce);
    at(144 + 64 * i, sealed);
  }

  // An empty entry still occupies a 16-byte tag, so the next one starts at 1052672 + 16 = 1052688.
  // The explicit "del":false, which the engine itself leaves out, must be accepted as well.
  std::string json = "[{\"id\":\"ffeeddccbbaa99887766554433221100\",\"name\":\"\",\"size\":0,\"mtime\":1,\"off\":1052672,"
                     "\"np\":\"00000000\",\"del\":true},"
                     "{\"id\":\"" + a.id + "\",\"name\":\"Bericht \\u003c2024\\u003e.pdf\",\"size\":" +
                     std::to_string(a.content.size()) + ",\"mtime\":1700000000,\"off\":1052688,\"np\":\"" + a.np +
                     "\",\"del\":false}]";
  Bytes inonce(12, 0x33);
  Bytes sealedIndex = gcmSeal(hkdf(vk, "strovo/index"), inonce, B(json), B("strovo/index/v1"));
  Bytes index(MiB, 0);
  std::copy_n(be(sealedIndex.size(), 4).begin(), 4, index.begin());
  std::copy(inonce.begin(), inonce.end(), index.begin() + 4);
  std::copy(sealedIndex.begin(), sealedIndex.end(), index.begin() + 16);

  Bytes data(16, 0xEE);  // the deleted entry's (never read) chunk
  Bytes fkey = hkdf(vk, "strovo/file/" + a.id);
  Bytes id = unhex(a.id), np = unhex(a.np);
  for (std::uint64_t k = 0; k < 2; ++k) {
    // substr stops at the end of the content: the first part has 1048576 bytes, the second 3.
    std::string_view part = std::string_view(a.content).substr(k * MiB, MiB);
    data += gcmSeal(fkey, np + be(k, 8), B(part), id + be(k, 8));
  }
  a.file = h + index + data;
  return a;
}

// Opens the assembled file once per key derivation, then adds an entry and reopens it, so both
// reading and rewriting are covered.
TEST_F(BytesTest, HandAssembledContainersOpen) {
  for (std::uint16_t kdfId : {2, 1}) {
    SCOPED_TRACE(kdfId == 2 ? "Argon2id" : "PBKDF2");
    Assembled a = assemble(kdfId);
    fs::path p = path("hand.strovo");
    writeFile(p, a.file);
    EXPECT_EQ(vault::Peek(p).uuid, "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    EXPECT_EQ(vault::Peek(p).failCount, 2u);

    EXPECT_TRUE(vault::Open(p, "wrong", false).error().is(vault::ErrWrongSecret));
    // The handle is a temporary that dies with this statement; if it lived on, the next Open would
    // find the container busy.
    EXPECT_TRUE(vault::Open(p, a.slot3Secret, false).ok()) << "a filled slot 3 is tried too";
    EXPECT_EQ(vault::Peek(p).failCount, 0u);
    auto v = vault::Open(p, a.password, false);
    ASSERT_TRUE(v.ok()) << v.error().message();
    auto list = (*v)->List();
    // The index has two records, but the deleted one is not listed.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ID, a.id);
    EXPECT_EQ(list[0].Name, "Bericht <2024>.pdf");
    EXPECT_EQ(list[0].Modified, 1700000000);
    EXPECT_EQ(list[0].Offset, 1052688);
    auto got = readAll(**v, a.id);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == a.content);

    // Writing through the engine keeps the format's choices of the file.
    StringSource more("more");
    auto e = (*v)->Add("x", more);
    ASSERT_TRUE(e.ok());
    // The new entry goes at the old end of the file: 1052688 + 1048592 + 19 = 2101299.
    EXPECT_EQ(e->Offset, static_cast<std::int64_t>(a.file.size()));
    ASSERT_TRUE((*v)->Close().ok());
    Bytes after = readFile(p);
    EXPECT_EQ(rd(after, 10, 2), kdfId);
    // The flags are authenticated with every slot, so dropping the unknown bit would lock out both
    // secrets.
    EXPECT_EQ(rd(after, 78, 2), 0x0100u);
    EXPECT_EQ(after[90], 'Z') << "the counter reset writes the counter alone: reserved bytes stay";
    auto again = vault::Open(p, a.password, false);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->List().size(), 2u);
    EXPECT_EQ(*readAll(**again, e->ID), "more");
  }
}

}  // namespace
}  // namespace vault_test
