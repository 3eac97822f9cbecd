// BLAKE2b: RFC 7693 answers, buffering, the state record and its refusals.
#include "crypto/blake2b.h"

#include <gtest/gtest.h>

#include "util.h"

namespace {

using strovo::Bytes;
using strovo::ByteView;
using testutil::Hex;
using testutil::Seq;
using testutil::ToHex;
using testutil::View;

// Hashes in one go, as the expected value for the tests that split, save or restore. EXPECT_TRUE
// is used because the ASSERT macros return without a value and so do not fit a function that
// returns Bytes.
Bytes Hash(std::size_t size, ByteView msg, ByteView key = {}) {
  auto d = blake2b::New(size, key);
  EXPECT_TRUE(d.ok());
  d->Write(msg);
  return d->Sum();
}

// Counter words and offset as the state record shows them.
struct RecordView {
  // The record is 3 bytes of identifier, 64 of h, two counter words of 8, the hash size, 128 of
  // buffer and the offset: 3 + 64 + 16 + 1 + 128 + 1 = 213. That puts the counters at 67 and 75,
  // the size at 83 and the offset at 212.
  std::uint64_t c0, c1;
  unsigned size, offset;
};
RecordView Inspect(const Bytes& r) {
  // Reads eight bytes as a big-endian number: the first one ends up in the top bits.
  auto be = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | r[at + i];
    return v;
  };
  return {be(67), be(75), r[83], r[212]};
}

TEST(Blake2b, Rfc7693AppendixA) {
  EXPECT_EQ(ToHex(Hash(64, View("abc"))),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Blake2b, EmptyMessage) {
  // Unkeyed: one all-zero final block with counter 0.
  EXPECT_EQ(ToHex(Hash(64, {})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");
  // Keyed (the BLAKE2 reference's keyed KAT, message of length 0): the key
  // block alone is the final block.
  EXPECT_EQ(ToHex(Hash(64, {}, Seq(64))),
            "10ebb67700b1868efb4417987acf4690ae9d972fb7a590c2f02871799aaa4786"
            "b5e996e8f0f4eb981fc214b005f42d2ff4233499391653df7aefcbc13fc51568");
}

TEST(Blake2b, BufferingKeepsTheLastBlock) {
  struct Case {
    std::size_t len;
    std::uint64_t counter;
    unsigned offset;
  };
  // The counter covers compressed bytes only: of 150, one block of 128 is compressed and 22 wait.
  // At exactly 128 or 256 the last full block must wait too, because BLAKE2b compresses the final
  // block with a flag, and Write cannot know whether more will follow.
  for (Case c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{128, 0, 128}, Case{129, 128, 1},
                 Case{150, 128, 22}, Case{256, 128, 128}, Case{257, 256, 1}}) {
    auto d = blake2b::New512();
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Write(Seq(c.len)), c.len);
    auto rec = d->MarshalBinary();
    ASSERT_TRUE(rec.ok());
    ASSERT_EQ(rec->size(), blake2b::kMarshaledSize);
    auto v = Inspect(*rec);
    EXPECT_EQ(v.c0, c.counter) << c.len;
    EXPECT_EQ(v.c1, 0u);
    EXPECT_EQ(v.offset, c.offset) << c.len;
    EXPECT_EQ(v.size, 64u);
  }
}

TEST(Blake2b, StateRecordLayout) {
  auto d = blake2b::New(48);
  ASSERT_TRUE(d.ok());
  Bytes msg = Seq(150);
  d->Write(msg);
  Bytes rec = d->MarshalBinary().value();
  ASSERT_EQ(rec.size(), 213u);
  EXPECT_EQ(strovo::AsChars(ByteView(rec).first(3)), "b2b");
  EXPECT_EQ(rec[83], 48);
  EXPECT_EQ(rec[212], 22);
  // The buffer holds bytes 128..149 of the message at its start.
  EXPECT_EQ(Bytes(rec.begin() + 84, rec.begin() + 84 + 22), Bytes(msg.begin() + 128, msg.end()));
  // h after one block is not the initial value, which starts with the
  // parameter word 0x01010030 XORed into IV[0] = 0x6a09e667f3bcc908.
  auto fresh = blake2b::New(48)->MarshalBinary().value();
  // f3bcc908 XOR 01010030 = f2bdc938, and the upper half stays as it is. The 0x30 is the hash size
  // 48, so h depends on the size from the start.
  EXPECT_EQ(ToHex(ByteView(fresh).subspan(3, 8)), "6a09e667f2bdc938");
  EXPECT_NE(Bytes(rec.begin() + 3, rec.begin() + 67), Bytes(fresh.begin() + 3, fresh.begin() + 67));
}

TEST(Blake2b, RestoredStateCarriesItsSize) {
  Bytes msg = Seq(300, 7);
  auto a = blake2b::New(48);
  a->Write(ByteView(msg).first(150));
  Bytes rec = a->MarshalBinary().value();

  // Made with 64 bytes on purpose: the size 48 has to come from the record. The cut at 150 leaves
  // 22 bytes buffered, so h, counter and buffer must all survive for the sums to agree.
  auto b = blake2b::New512();
  ASSERT_TRUE(b->UnmarshalBinary(rec).ok());
  EXPECT_EQ(b->Size(), 48u);
  b->Write(ByteView(msg).subspan(150));
  EXPECT_EQ(b->Sum(), Hash(48, msg));
}

TEST(Blake2b, SumLeavesTheStateAlone) {
  auto d = blake2b::New(32);
  d->Write(View("hello "));
  Bytes first = d->Sum();
  EXPECT_EQ(d->Sum(), first);
  // The argument is a prefix to which the hash is appended: 3 + 32 = 35 bytes.
  Bytes prefixed = d->Sum(Bytes{1, 2, 3});
  ASSERT_EQ(prefixed.size(), 35u);
  EXPECT_EQ(prefixed.substr(0, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(prefixed.substr(3), first);
  // Writing goes on after three calls of Sum, which only works if finishing leaves the running
  // state untouched.
  d->Write(View("world"));
  EXPECT_EQ(d->Sum(), Hash(32, View("hello world")));
  d->Reset();
  d->Write(View("abc"));
  EXPECT_EQ(d->Sum(), Hash(32, View("abc")));
}

TEST(Blake2b, ConstructionRefusals) {
  struct Case {
    std::size_t size, keyLen;
    const char* error;  // nullptr: accepted
  };
  // Size 0 with a key of 65 bytes is wrong twice and reports the size, so the size is checked
  // first.
  for (Case c : {Case{0, 0, "blake2b: invalid hash size"}, Case{65, 0, "blake2b: invalid hash size"},
                 Case{0, 65, "blake2b: invalid hash size"}, Case{64, 65, "blake2b: invalid key size"},
                 Case{64, 64, nullptr}, Case{1, 0, nullptr}}) {
    auto d = blake2b::New(c.size, Bytes(c.keyLen, 0x55));
    if (c.error) {
      ASSERT_FALSE(d.ok()) << c.size << "/" << c.keyLen;
      EXPECT_EQ(d.error().message(), c.error);
    } else {
      EXPECT_TRUE(d.ok()) << c.size << "/" << c.keyLen;
    }
  }
  EXPECT_EQ(blake2b::New512()->Size(), 64u);
  EXPECT_EQ(blake2b::Digest::BlockSize(), 128u);
}

TEST(Blake2b, KeyedStateIsNotSaved) {
  auto d = blake2b::New(64, View("secret"));
  auto rec = d->MarshalBinary();
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "crypto/blake2b: cannot marshal MACs");
}

TEST(Blake2b, BadRecordsAreRefused) {
  auto d = blake2b::New512();
  d->Write(View("abc"));
  Bytes good = d->MarshalBinary().value();
  // Changes one byte in a copy, so that every case starts from the same good record.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes r = good;
    r[at] = v;
    return r;
  };
  struct Case {
    Bytes record;
    const char* error;  // nullptr: any message
  };
  const char* ident = "crypto/blake2b: invalid hash state identifier";
  const char* size = "crypto/blake2b: invalid hash state size";
  // The identifier is checked before the length: records of 2 and 0 bytes report the identifier,
  // those of 212 and 214 bytes the size.
  std::vector<Case> cases = {
      {good.substr(0, 2), ident}, {good.substr(0, 212), size}, {good + Bytes{0}, size},
      {with(2, 'c'), ident},      {Bytes(), ident},            {with(83, 0), nullptr},
      {with(83, 65), nullptr},    {with(212, 129), nullptr},   {with(212, 255), nullptr},
  };
  for (const auto& c : cases) {
    auto target = blake2b::New(32);
    // The sum stands in for the state, which would show a changed h, buffer or hash size.
    Bytes before = target->Sum();
    auto st = target->UnmarshalBinary(c.record);
    ASSERT_FALSE(st.ok()) << ToHex(c.record);
    if (c.error) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(target->Sum(), before);  // a refused record changes nothing
  }
  // The edges of the accepted range.
  auto target = blake2b::New512();
  // Offset 128 is valid because a full block may wait in the buffer.
  EXPECT_TRUE(target->UnmarshalBinary(with(212, 128)).ok());
  EXPECT_TRUE(target->UnmarshalBinary(with(83, 1)).ok());
  EXPECT_EQ(target->Sum().size(), 1u);
}

TEST(Blake2b, WriteSplitsDoNotMatter) {
  Bytes msg = Seq(1000, 3);
  Bytes whole = Hash(64, msg);
  // The steps lie around one and two blocks of 128 bytes; 999 leaves a second write of a single
  // byte.
  for (std::size_t step : {1, 7, 127, 128, 129, 255, 256, 999}) {
    auto d = blake2b::New512();
    for (std::size_t i = 0; i < msg.size(); i += step)
      d->Write(ByteView(msg).subspan(i, std::min(step, msg.size() - i)));
    EXPECT_EQ(d->Sum(), whole) << step;
  }
}

}  // namespace
