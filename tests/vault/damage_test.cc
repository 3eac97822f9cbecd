// Damaged and hostile containers: cut files, flipped bits, absurd index
// lengths and index records that lie. Each gives one of the engine's errors
// or the system's, never a crash, a hang or an allocation sized by the file.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "crypto/argon2.h"
#include "crypto/kdf.h"
#include "helpers.h"
#include "platform/crypto.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

constexpr std::int64_t MiB = 1048576;
using strovo::ErrorDef;

// The vault key of a container made with smallOpts(), found the way a
// second implementation would: derive, then open slot 0.
Bytes vaultKeyOf(const fs::path& p, const std::string& password) {
  Bytes f = readFile(p);
  auto h = vault::parseHeader(f);
  EXPECT_TRUE(h.ok());
  auto kek = argon2::IDKey(strovo::AsBytes(password), h->Salt, h->KdfT, h->KdfMemKiB, h->KdfLanes, 32);
  Bytes ad = h->aad();
  ad.push_back(1);
  auto g = platform::AesGcm::New(kek->view());
  auto vk = g->Open(h->Slots[0].Nonce, h->Slots[0].Wrapped, ad);
  EXPECT_TRUE(vk.has_value());
  return vk.value_or(Bytes());
}

// Replaces the index block by one holding json, sealed correctly.
void sealIndex(const fs::path& p, const Bytes& vk, std::string_view json) {
  auto key = vault::indexKey(vk);
  Bytes nonce(12, 0x42);
  auto g = platform::AesGcm::New(key.view());
  auto sealed = g->Seal(nonce, strovo::AsBytes(json), strovo::AsBytes(std::string_view("strovo/index/v1")));
  Bytes block(MiB, 0);
  std::memcpy(block.data(), u32be(static_cast<std::uint32_t>(sealed->size())).data(), 4);
  std::memcpy(block.data() + 4, nonce.data(), 12);
  std::memcpy(block.data() + 16, sealed->data(), sealed->size());
  patch(p, 4096, block);
}

class DamageTest : public ScratchTest {
 protected:
  // A container with two entries: "a" of two chunks, then "b" of one.
  void SetUp() override {
    ScratchTest::SetUp();
    p_ = path("c.strovo");
    auto c = vault::Create(p_, "pw", smallOpts());
    ASSERT_TRUE(c.ok());
    StringSource a(pattern(MiB + 100, 1)), b(pattern(500, 2));
    a_ = *c->vault->Add("a", a);
    b_ = *c->vault->Add("b", b);
    ASSERT_TRUE(c->vault->Close().ok());
    pristine_ = readFile(p_);
    indexLen_ = be32(pristine_, 4096);
  }
  void restore() { writeFile(p_, pristine_); }

  // Opens with the password; on success reads both entries. Returns a short
  // description of what happened, compared with the table.
  std::string outcome() {
    auto v = vault::Open(p_, "pw", false);
    if (!v.ok()) return describe(v.error());
    std::string r = "open:" + std::to_string((*v)->List().size());
    for (const vault::Entry& e : (*v)->List()) {
      auto got = readAll(**v, e.ID);
      r += got.ok() ? (*got == pattern(static_cast<std::size_t>(e.Size), e.Name == "a" ? 1 : 2) ? " ok" : " WRONG")
                    : " " + describe(got.error());
    }
    return r;
  }

  static std::string describe(const strovo::Error& e) {
    const std::pair<const ErrorDef*, const char*> known[] = {
        {&vault::ErrNotContainer, "NotContainer"}, {&vault::ErrVersion, "Version"},
        {&vault::ErrWrongSecret, "WrongSecret"},   {&vault::ErrLocked, "Locked"},
        {&vault::ErrCorrupt, "Corrupt"},           {&vault::ErrNotFound, "NotFound"},
        {&vault::ErrKdfParams, "KdfParams"},
    };
    for (const auto& [def, name] : known)
      if (e.is(*def)) return name;
    return "other(" + e.message() + ")";
  }

  fs::path p_;
  Bytes pristine_;
  std::uint32_t indexLen_ = 0;
  vault::Entry a_, b_;
};

TEST_F(DamageTest, CutFiles) {
  const std::int64_t sealedEnd = 4096 + 16 + indexLen_;
  struct Case {
    std::int64_t len;
    const char* want;
  };
  const Case cases[] = {
      {0, "NotContainer"},
      {100, "NotContainer"},
      {4095, "NotContainer"},
      {4096, "open:0"},  // no index block at all reads as an empty index
      {4098, "open:0"},
      {4100, "Corrupt"},
      {sealedEnd - 1, "Corrupt"},
      {sealedEnd, "open:2 Corrupt Corrupt"},  // the whole sealed index is still there
      {vault::dataStart, "open:2 Corrupt Corrupt"},
      {a_.Offset + MiB + 16, "open:2 Corrupt Corrupt"},  // a's first chunk is read, its second is gone
      {b_.Offset, "open:2 ok Corrupt"},
      {b_.Offset + 515, "open:2 ok Corrupt"},
      {b_.Offset + 516, "open:2 ok ok"},
  };
  for (const Case& c : cases) {
    restore();
    fs::resize_file(p_, static_cast<std::uintmax_t>(c.len));
    EXPECT_EQ(outcome(), c.want) << "cut at " << c.len;
  }
}

TEST_F(DamageTest, IndexBlock) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* want;
  };
  const Case cases[] = {
      {"length 0", [&] { patch(p_, 4096, u32be(0)); }, "open:0"},
      {"length 1048561", [&] { patch(p_, 4096, u32be(1048561)); }, "open:0"},
      {"length 0xffffffff", [&] { patch(p_, 4096, u32be(0xFFFFFFFF)); }, "open:0"},
      {"length 1048560", [&] { patch(p_, 4096, u32be(1048560)); }, "Corrupt"},
      {"length 1", [&] { patch(p_, 4096, u32be(1)); }, "Corrupt"},
      {"length 15", [&] { patch(p_, 4096, u32be(15)); }, "Corrupt"},
      {"length one short", [&] { patch(p_, 4096, u32be(indexLen_ - 1)); }, "Corrupt"},
      {"nonce bit", [&] { flipBit(p_, 4096 + 4 + 11, 0); }, "Corrupt"},
      {"first sealed byte", [&] { flipBit(p_, 4096 + 16, 5); }, "Corrupt"},
      {"tag bit", [&] { flipBit(p_, 4096 + 16 + indexLen_ - 1, 7); }, "Corrupt"},
      {"zero fill", [&] { flipBit(p_, 4096 + 16 + indexLen_ + 10, 1); }, "open:2 ok ok"},
      {"a chunk bit", [&] { flipBit(p_, a_.Offset + 5, 1); }, "open:2 Corrupt ok"},
  };
  for (const Case& c : cases) {
    restore();
    c.damage();
    EXPECT_EQ(outcome(), c.want) << c.name;
  }
}

// With the length field at 0 the container opens empty, and the next add
// writes an index that holds only the new entry, after the old chunks.
TEST_F(DamageTest, EmptiedIndexTakesNewEntries) {
  patch(p_, 4096, u32be(0));
  auto v = vault::Open(p_, "pw", false);
  ASSERT_TRUE(v.ok());
  StringSource s("neu");
  auto e = (*v)->Add("neu", s);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->Offset, static_cast<std::int64_t>(pristine_.size()));
  ASSERT_TRUE((*v)->Close().ok());
  v = vault::Open(p_, "pw", false);
  ASSERT_EQ((*v)->List().size(), 1u);
  EXPECT_EQ((*v)->List()[0].Name, "neu");
}

// Bytes of every header field, slot and reserved range, inverted: the
// result is an error of the engine or a normal open, and the failed attempts
// never lock the next case (each starts from the pristine file).
TEST_F(DamageTest, HeaderBytesInverted) {
  auto want = [](std::size_t off) -> std::string {
    if (off < 8) return "NotContainer";
    if (off < 12) return "Version";
    if (off == 12 || off == 13 || off == 72) return "KdfParams";  // absurd work or memory
    if (off < 64) return "WrongSecret";  // time, salt, uuid
    if (off < 68) return "Locked";  // counter beyond the limit
    if (off < 72) return "open:2 ok ok";  // limit
    if (off < 77) return "WrongSecret";  // memory, lanes
    if (off == 77) return "open:2 ok ok";  // action
    if (off < 80) return "WrongSecret";  // flags
    if (off < 128) return "open:2 ok ok";  // reserved
    if (off >= 129 && off < 132) return "open:2 ok ok";  // slot 0's reserved bytes
    if (off < 192) return "WrongSecret";  // slot 0
    return "open:2 ok ok";                                                    // other slots, reserved
  };
  // First and last bytes of every field and some in between (each case
  // costs a key derivation, which is slow under wine). Offsets 14 and 73
  // are left out: 0xFF01 passes or 16 GiB are legitimate settings that
  // this machine may run, only slowly.
  const std::size_t offsets[] = {0,   3,   7,   8,   9,   10,  11,  12,  13,  15,  16,  30,  47,  48,
                                 63,  64,  67,  68,  71,  72,  74,  75,  76,  77,  78,  79,  80,  100,
                                 127, 128, 129, 131, 132, 143, 144, 170, 191, 192, 200, 220, 256, 270,
                                 320, 340, 383, 384, 1000, 4095};
  for (std::size_t off : offsets) {
    restore();
    // Time, memory and lanes inverted whole would only make the derivation
    // slow (254 passes, 64 MiB, 254 lanes); a smaller change shows the same.
    std::uint8_t mask = off == 15 || off == 74 || off == 76 ? 0x02 : 0xFF;
    patch(p_, static_cast<std::int64_t>(off), Bytes(1, static_cast<std::uint8_t>(pristine_[off] ^ mask)));
    EXPECT_EQ(outcome(), want(off)) << "offset " << off;
  }
}

TEST_F(DamageTest, IndexRecordsThatLie) {
  const Bytes vk = vaultKeyOf(p_, "pw");
  auto rec = [&](const std::string& fields) { return "[{" + fields + "}]"; };
  const std::string id = "\"id\":\"" + b_.ID + "\"", np = "\"np\":\"" + b_.Nonce + "\"";
  const std::string good = ",\"name\":\"b\",\"size\":500,\"mtime\":1";
  const std::string off = ",\"off\":" + std::to_string(b_.Offset) + ",";
  struct Case {
    std::string json;
    const char* want;  // "bad index" = Open fails with the index decoder's error
  };
  const Case cases[] = {
      {"null", "open:0"},
      {"[]", "open:0"},
      {rec(id + good + off + np), "open:1 ok"},
      {rec(id + good + off + np + ",\"del\":false"), "open:1 ok"},
      {rec(id + good + off + np + ",\"del\":true"), "open:0"},
      {rec(id + good + off + np + ",\"extra\":[1,2]"), "open:1 ok"},
      {"{}", "bad index"},
      {"\"text\"", "bad index"},
      {"[1]", "bad index"},
      {"[null]", "bad index"},
      {"[{]", "bad index"},
      {"[" + rec(id + good + off + np) + "]", "bad index"},
      {rec(good + off + np), "bad index"},                             // no id
      {rec(id + ",\"size\":500,\"mtime\":1" + off + np), "bad index"},  // no name
      {rec(id + good + off.substr(0, off.size() - 1)), "bad index"},    // no np
      {rec("\"id\":7" + good + off + np), "bad index"},
      {rec(id + ",\"name\":\"b\",\"size\":\"500\",\"mtime\":1" + off + np), "bad index"},
      {rec(id + ",\"name\":\"b\",\"size\":500.5,\"mtime\":1" + off + np), "bad index"},
      {rec(id + ",\"name\":\"b\",\"size\":18446744073709551615,\"mtime\":1" + off + np), "bad index"},
      {rec(id + ",\"name\":\"b\",\"size\":1e300,\"mtime\":1" + off + np), "bad index"},
      {rec(id + good + off + np + ",\"del\":1"), "bad index"},
      {rec(id + ",\"name\":null,\"size\":500,\"mtime\":1" + off + np), "bad index"},
      // Records that parse but point at nonsense: reading fails cleanly.
      {rec("\"id\":\"zz" + b_.ID.substr(2) + "\"" + good + off + np), "open:1 Corrupt"},
      {rec("\"id\":\"" + b_.ID.substr(2) + "\"" + good + off + np), "open:1 Corrupt"},
      {rec(id + good + off + "\"np\":\"a1b2c3\""), "open:1 Corrupt"},
      {rec(id + good + off + "\"np\":\"a1b2c3dx\""), "open:1 Corrupt"},
      {rec(id + good + ",\"off\":-5," + np), "open:1 Corrupt"},
      {rec(id + good + ",\"off\":0," + np), "open:1 Corrupt"},
      {rec(id + good + ",\"off\":999999999999," + np), "open:1 Corrupt"},
      {rec(id + good + ",\"off\":9223372036854775807," + np), "open:1 Corrupt"},
      {rec(id + ",\"name\":\"b\",\"size\":9223372036854775807,\"mtime\":1" + off + np), "open:1 Corrupt"},
      {rec(id + ",\"name\":\"b\",\"size\":-1,\"mtime\":1" + off + np), "open:1 Corrupt"},
      {rec(id + ",\"name\":\"b\",\"size\":501,\"mtime\":1" + off + np), "open:1 Corrupt"},
      {rec(id + ",\"name\":\"b\",\"size\":499,\"mtime\":1" + off + np), "open:1 Corrupt"},
      {rec(id + ",\"name\":\"a\",\"size\":500,\"mtime\":1" + ",\"off\":" + std::to_string(a_.Offset) + "," + np),
       "open:1 Corrupt"},  // another entry's chunk under this entry's key
  };
  for (const Case& c : cases) {
    restore();
    sealIndex(p_, vk, c.json);
    std::string got = outcome();
    if (std::string(c.want) == "bad index") {
      EXPECT_EQ(got.rfind("other(strovo: Index nicht lesbar", 0), 0u) << c.json << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.json;
    }
  }
}

// An index that would outgrow its block is refused; the block on disk and
// the handle's list stay as they were.
TEST_F(DamageTest, FullIndexLeavesTheOldBlock) {
  auto v = vault::Open(p_, "pw", false);
  ASSERT_TRUE(v.ok());
  const std::string longName(100000, 'n');
  std::size_t added = 0;
  strovo::Error last("none");
  for (int i = 0; i < 20; ++i) {
    StringSource s("x");
    auto e = (*v)->Add(longName + std::to_string(i), s);
    if (!e.ok()) {
      last = e.error();
      break;
    }
    ++added;
  }
  EXPECT_EQ(last.message(), "strovo: Index voll (zu viele Dateien)");
  EXPECT_EQ(added, 10u);
  EXPECT_EQ((*v)->List().size(), 12u);
  // Names that grow when escaped count with their escaped length.
  StringSource s("y");
  EXPECT_FALSE((*v)->Add(std::string(20000, '<'), s).ok());
  ASSERT_TRUE((*v)->Close().ok());
  v = vault::Open(p_, "pw", false);
  ASSERT_TRUE(v.ok());
  auto list = (*v)->List();
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list.back().Name, longName + "9");
  EXPECT_EQ(*readAll(**v, list.back().ID), "x");
}

TEST(IndexJson, ExactBytes) {
  EXPECT_EQ(vault::encodeIndex({}), "null");
  vault::Entry a{"0123456789abcdef0123456789abcdef", "x<&>\"y\"\u2028", 5, 1700000000, 1052672, "00ff00ff", false};
  vault::Entry d = a;
  d.Name = "";
  d.Deleted = true;
  d.Size = 0;
  EXPECT_EQ(vault::encodeIndex({a, d}),
            "[{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"x\\u003c\\u0026\\u003e\\\"y\\\"\\u2028\","
            "\"size\":5,\"mtime\":1700000000,\"off\":1052672,\"np\":\"00ff00ff\"},"
            "{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"\",\"size\":0,\"mtime\":1700000000,"
            "\"off\":1052672,\"np\":\"00ff00ff\",\"del\":true}]");
  auto back = vault::decodeIndex(vault::encodeIndex({a, d}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<vault::Entry>{a, d}));
}

}  // namespace
}  // namespace vault_test
