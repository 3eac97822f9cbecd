// The header block: marshal and parse, the slots' additional data, Peek, and
// the refusal of key-derivation parameters that cannot run.
#include <gtest/gtest.h>

#include <cstring>

#include "helpers.h"
#include "platform/crypto.h"
#include "vault/format.h"

namespace vault_test {
namespace {

using vault::header;

// Nearly all fields get distinct byte values, so a swapped, shifted or byte-reversed field shows
// up in a comparison. The multi-byte numbers differ in each of their bytes: 0x01020304 must come
// out as 1, 2, 3, 4.
header sampleHeader() {
  header h;
  h.Version = 1;
  h.KdfID = vault::KdfArgon2id;
  h.KdfT = 0x01020304;
  h.KdfMemKiB = 0x0A0B0C0D;
  h.KdfLanes = 0x11;
  for (int i = 0; i < 32; ++i) h.Salt[i] = static_cast<std::uint8_t>(0x20 + i);
  for (int i = 0; i < 16; ++i) h.StickUUID[i] = static_cast<std::uint8_t>(0x60 + i);
  h.FailCount = 0x31323334;
  h.FailMax = 0x41424344;
  h.FailAction = 0x51;
  h.Flags = 0x8001;
  for (int s = 0; s < 4; ++s) {
    h.Slots[s].Kind = static_cast<std::uint8_t>(s + 1);
    for (int i = 0; i < 12; ++i) h.Slots[s].Nonce[i] = static_cast<std::uint8_t>(0x90 + 16 * s + i);
    // Wrapped keys of neighbouring slots differ by one at the same position, so mixing up two
    // slots is noticed. The largest value is 0xA0 + 3 + 47 = 0xD2, which still fits a byte.
    for (int i = 0; i < 48; ++i) h.Slots[s].Wrapped[i] = static_cast<std::uint8_t>(0xA0 + s + i);
  }
  return h;
}

// The expected block is built by hand from literal offsets. A round trip alone would not notice
// marshal and parseHeader sharing the same wrong offset.
TEST(HeaderTest, MarshalPutsEveryFieldAtItsOffset) {
  header h = sampleHeader();
  Bytes b = h.marshal();
  ASSERT_EQ(b.size(), 4096u);
  // Starts as zeros, so the comparison also demands that marshal leaves every reserved byte zero.
  Bytes want(4096, 0);
  auto put = [&](std::size_t off, std::initializer_list<int> v) {
    for (int x : v) want[off++] = static_cast<std::uint8_t>(x);
  };
  std::memcpy(want.data(), "STROVO01", 8);
  put(8, {0, 1});
  put(10, {0, 2});
  put(12, {1, 2, 3, 4});
  std::memcpy(want.data() + 16, h.Salt.data(), 32);
  std::memcpy(want.data() + 48, h.StickUUID.data(), 16);
  put(64, {0x31, 0x32, 0x33, 0x34});
  put(68, {0x41, 0x42, 0x43, 0x44});
  put(72, {0x0A, 0x0B, 0x0C, 0x0D});
  put(76, {0x11, 0x51, 0x80, 0x01});
  // Each slot takes 64 bytes from offset 128: the kind, three reserved bytes, the nonce at +4 and
  // the wrapped key at +16. Slot 3 starts at 320 and ends at 384.
  for (int s = 0; s < 4; ++s) {
    want[128 + 64 * s] = static_cast<std::uint8_t>(s + 1);
    std::memcpy(want.data() + 132 + 64 * s, h.Slots[s].Nonce.data(), 12);
    std::memcpy(want.data() + 144 + 64 * s, h.Slots[s].Wrapped.data(), 48);
  }
  EXPECT_EQ(b, want);

  auto back = vault::parseHeader(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
}

TEST(HeaderTest, ReservedBytesAreIgnoredAndCleared) {
  Bytes b = sampleHeader().marshal();
  Bytes dirty = b;
  // The edges of the reserved ranges: 80 and 127 bound the gap before the slots, 129 and 131 lie
  // between slot 0's kind and nonce, 384 follows the last slot and 4095 ends the block.
  for (std::size_t off : {80u, 127u, 129u, 131u, 384u, 4095u}) dirty[off] = 0xEE;
  dirty.append(100, 0x77);  // more than 4096 bytes: only the first are read
  auto h = vault::parseHeader(dirty);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, sampleHeader());
  EXPECT_EQ(h->marshal(), b);
}

TEST(HeaderTest, ParseRefusals) {
  Bytes good = sampleHeader().marshal();
  struct Case {
    const char* name;
    Bytes data;
    const strovo::ErrorDef* want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", Bytes(), &vault::ErrNotContainer});
  cases.push_back({"4095 bytes", good.substr(0, 4095), &vault::ErrNotContainer});
  for (int i = 0; i < 8; ++i) {
    // Flipping 0x20 changes the case of a letter, 'S' to 's', so a comparison that ignores case
    // would fail here too.
    Bytes b = good;
    b[i] ^= 0x20;
    cases.push_back({"magic byte", b, &vault::ErrNotContainer});
  }
  // Returns a copy of the good block with v written over it at off; v has to fit within the block.
  auto with = [&](std::size_t off, Bytes v) {
    Bytes b = good;
    std::copy(v.begin(), v.end(), b.begin() + off);
    return b;
  };
  cases.push_back({"version 2", with(8, {0, 2}), &vault::ErrVersion});
  cases.push_back({"version 0", with(8, {0, 0}), &vault::ErrVersion});
  cases.push_back({"kdf 0", with(10, {0, 0}), &vault::ErrVersion});
  cases.push_back({"kdf 3", with(10, {0, 3}), &vault::ErrVersion});
  // The low byte alone is a known KDF number, so this catches a parser that looks at only one of
  // the two bytes.
  cases.push_back({"kdf 0x0102", with(10, {1, 2}), &vault::ErrVersion});
  // A null want means that the block must parse.
  cases.push_back({"kdf 1", with(10, {0, 1}), nullptr});
  for (const Case& c : cases) {
    auto h = vault::parseHeader(c.data);
    if (c.want == nullptr) {
      ASSERT_TRUE(h.ok()) << c.name;
      EXPECT_EQ(h->KdfID, vault::KdfPBKDF2);
      EXPECT_EQ(h->marshal(), c.data) << "PBKDF2 stays PBKDF2";
    } else {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_TRUE(h.error().is(*c.want)) << c.name << ": " << h.error().message();
    }
  }
}

TEST(HeaderTest, AadCoversTheBoundFieldsOnly) {
  header h = sampleHeader();
  Bytes a = h.aad();
  // 8 bytes of magic, 15 of numbers, 32 of salt and 16 of UUID make 71.
  ASSERT_EQ(a.size(), 71u);
  Bytes want;
  want.append(reinterpret_cast<const std::uint8_t*>("STROVO01"), 8);
  // Version, KDF, time, memory, lanes and flags, in that order. Unlike in the block, memory, lanes
  // and flags come before the salt, and the action byte between lanes and flags is left out.
  want.append({0, 1, 0, 2, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x11, 0x80, 0x01});
  want.append(h.Salt.data(), 32);
  want.append(h.StickUUID.data(), 16);
  EXPECT_EQ(a, want);

  // Unbound: the counter, the limit, the action and the slots.
  header u = h;
  u.FailCount = 0;
  u.FailMax = 7;
  u.FailAction = 1;
  u.Slots = {};
  EXPECT_EQ(u.aad(), a);

  // Bound: every byte of the header's other fields.
  Bytes block = h.marshal();
  std::vector<std::size_t> bound;
  for (std::size_t off = 12; off < 64; ++off) bound.push_back(off);  // time .. uuid
  // Offsets 64 to 71 hold the counter and the limit, and 77 the action, which are unbound. The 52
  // + 7 offsets collected here plus 12 bytes of magic, version and KDF account for all 71.
  for (std::size_t off = 72; off < 80; ++off)
    if (off != 77) bound.push_back(off);  // memory, lanes, flags
  for (std::size_t off : bound) {
    Bytes b = block;
    b[off] ^= 0x01;
    auto p = vault::parseHeader(b);
    ASSERT_TRUE(p.ok()) << off;
    EXPECT_NE(p->aad(), a) << "offset " << off;
  }
  // Version and KDF, which parse only with their known values.
  header v = h;
  v.Version = 2;
  EXPECT_NE(v.aad(), a);
  // Back to the sample first: a version still at 2 would make the next check pass whatever the KDF
  // does.
  v = h;
  v.KdfID = vault::KdfPBKDF2;
  EXPECT_NE(v.aad(), a);
}

class PeekTest : public ScratchTest {};

TEST_F(PeekTest, ReadsIdentityAndCountersOnly) {
  header h = sampleHeader();
  Bytes b = h.marshal();
  // Ten bytes after the header are no index, so Peek has to manage with the header alone.
  b.append(10, 0);
  writeFile(path("c.strovo"), b);
  auto info = vault::Peek(path("c.strovo"));
  EXPECT_EQ(info.uuid, "606162636465666768696a6b6c6d6e6f");
  EXPECT_EQ(info.failCount, 0x31323334u);
  EXPECT_EQ(info.failMax, 0x41424344u);
  EXPECT_EQ(readFile(path("c.strovo")), b) << "nothing written";

  writeFile(path("short"), b.substr(0, 4095));
  Bytes v2 = b;
  // Offset 9 is the low byte of the big-endian version, which becomes 2.
  v2[9] = 2;
  writeFile(path("v2"), v2);
  fs::create_directory(path("dir"));
  // Peek reports no error: a missing file, a short one, an unknown version and a folder all give
  // an empty uuid and zero counters.
  for (const char* name : {"missing", "short", "v2", "dir"}) {
    auto p = vault::Peek(path(name));
    EXPECT_EQ(p.uuid, "") << name;
    EXPECT_EQ(p.failCount, 0u);
    EXPECT_EQ(p.failMax, 0u);
  }
}

TEST(CheckKdfTest, UnrunnableParameters) {
  struct Case {
    std::uint16_t kdf;
    std::uint32_t t, mem;
    std::uint8_t lanes;
    bool runs;
  };
  // Columns are KDF, time, memory in KiB, lanes and whether it may run. The rows with 512 and 513
  // passes mark the edge of the work limit: 512 passes over 64 MiB, 32 GiB in all, are accepted
  // and one more is refused.
  const Case cases[] = {
      {2, 3, 65536, 4, true},
      {2, 1, 0, 1, true},  // memory below the minimum is raised to 8 KiB per lane
      {2, 0, 64, 1, false},
      {2, 1, 64, 0, false},
      {2, 1, 0xFFFFFFFF, 4, false},  // about 4 TiB
      {2, 1, 0x80000000, 1, false},  // 2 TiB
      {2, 0xFFFFFFFF, 64, 1, false},  // work beyond any sensible setting
      {2, 512, 65536, 4, true},
      {2, 513, 65536, 4, false},
      {1, 600000, 0, 0, true},  // PBKDF2 ignores memory and lanes
      {1, 0, 0, 0, false},
      {1, 0xFFFFFFFF, 0, 0, false},
  };
  for (const Case& c : cases) {
    header h;
    h.KdfID = c.kdf;
    h.KdfT = c.t;
    h.KdfMemKiB = c.mem;
    h.KdfLanes = c.lanes;
    strovo::Status st = vault::checkKdf(h);
    // Lanes is cast because a std::uint8_t would be printed as a character.
    EXPECT_EQ(st.ok(), c.runs) << c.kdf << " t=" << c.t << " m=" << c.mem << " p=" << int(c.lanes);
    if (!st.ok()) {
      EXPECT_TRUE(st.error().is(vault::ErrKdfParams));
    }
  }
}

}  // namespace
}  // namespace vault_test
