// Entry data: adding, reading back, deleting, chunk layout and its damage.
#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/crypto.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

using vault::chunkSize;
using vault::dataStart;

class EntriesTest : public ScratchTest {
 protected:
  std::unique_ptr<vault::Vault> create() {
    auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return std::move(c->vault);
  }
  std::unique_ptr<vault::Vault> reopen() {
    auto v = vault::Open(path("c.strovo"), "pw", false);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return std::move(*v);
  }
  vault::Entry add(vault::Vault& v, const std::string& name, const std::string& data) {
    StringSource src(data);
    auto e = v.Add(name, src);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? *e : vault::Entry{};
  }
};

// Sizes around the chunk boundary: stored length, chunk count, content after
// reopening, and reads in small steps that never hand out more than asked.
TEST_F(EntriesTest, SizesAroundTheChunkBoundary) {
  struct Case {
    std::size_t size;
    std::int64_t stored;  // bytes in the data region
  };
  const Case cases[] = {
      {0, 16},
      {1, 17},
      {chunkSize - 1, chunkSize + 15},
      {chunkSize, chunkSize + 16},
      {chunkSize + 1, chunkSize + 16 + 17},
      {2 * chunkSize, 2 * (chunkSize + 16)},
      {2 * chunkSize + 5, 2 * (chunkSize + 16) + 21},
  };
  auto v = create();
  std::vector<std::pair<vault::Entry, std::string>> added;
  std::int64_t expectOff = dataStart;
  for (const Case& c : cases) {
    std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    vault::Entry e = add(*v, "f" + std::to_string(c.size), data);
    EXPECT_EQ(e.Size, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(e.Offset, expectOff) << "entries lie back to back";
    expectOff += c.stored;
    added.emplace_back(e, data);
  }
  ASSERT_TRUE(v->Close().ok());
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path("c.strovo"))), expectOff);

  v.reset();  // one handle at a time: a second is refused
  v = reopen();
  EXPECT_EQ(v->List().size(), added.size());
  for (const auto& [e, data] : added) {
    auto got = readAll(*v, e.ID);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(*got == data) << "size " << data.size();
  }
  // Small reads across a chunk boundary.
  auto got = readAll(*v, added[4].first.ID, 4093);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got == added[4].second);
}

TEST_F(EntriesTest, EmptyEntryEndsAtOnce) {
  auto v = create();
  vault::Entry e = add(*v, "leer", "");
  auto o = v->Reader(e.ID);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->entry.Size, 0);
  std::uint8_t b[8];
  for (int i = 0; i < 3; ++i) {
    auto n = o->stream->Read(b, sizeof b);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);
  }
}

TEST_F(EntriesTest, ReaderFindsOnlyExactLiveIDs) {
  auto v = create();
  vault::Entry a = add(*v, "a", "alpha");
  vault::Entry b = add(*v, "b", "beta");
  std::string upper = a.ID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, a.ID) << "an ID without letters would make this case moot";
  EXPECT_TRUE(v->Reader(upper).error().is(vault::ErrNotFound));
  EXPECT_TRUE(v->Reader("").error().is(vault::ErrNotFound));
  EXPECT_TRUE(v->Delete(upper).error().is(vault::ErrNotFound));

  auto size = fs::file_size(path("c.strovo"));
  ASSERT_TRUE(v->Delete(a.ID).ok());
  EXPECT_TRUE(v->Reader(a.ID).error().is(vault::ErrNotFound));
  EXPECT_TRUE(v->Delete(a.ID).ok()) << "deleting again succeeds";
  EXPECT_EQ(fs::file_size(path("c.strovo")), size);
  ASSERT_EQ(v->List().size(), 1u);
  EXPECT_EQ(v->List()[0].ID, b.ID);
  // Entries added after a lookup are found too, in and out of a batch.
  vault::Entry c = add(*v, "c", "gamma");
  EXPECT_EQ(*readAll(*v, c.ID), "gamma");
  v->BeginBatch();
  vault::Entry d = add(*v, "d", "delta");
  EXPECT_EQ(*readAll(*v, d.ID), "delta");
  ASSERT_TRUE(v->EndBatch().ok());

  v.reset();  // one handle at a time: a second is refused
  v = reopen();
  ASSERT_EQ(v->List().size(), 3u);
  EXPECT_EQ(*readAll(*v, b.ID), "beta");
  EXPECT_EQ(*readAll(*v, d.ID), "delta");
  EXPECT_TRUE(v->Reader(a.ID).error().is(vault::ErrNotFound));
}

TEST_F(EntriesTest, ListIsAnIndependentCopy) {
  auto v = create();
  add(*v, "a", "1");
  auto l = v->List();
  l[0].Name = "changed";
  EXPECT_EQ(v->List()[0].Name, "a");
}

// Damage to the chunks of one entry: the stream hands out the good chunks
// and then ends with ErrCorrupt at the damaged one.
TEST_F(EntriesTest, DamagedChunks) {
  struct Case {
    const char* name;
    std::size_t badChunk;  // first chunk that must fail
    std::function<void(const fs::path&, const vault::Entry& e, const vault::Entry& other)> damage;
  };
  const std::int64_t stride = chunkSize + 16;
  const Case cases[] = {
      {"swapped chunks", 0,
       [&](const fs::path& p, const vault::Entry& e, const vault::Entry&) {
         Bytes all = readFile(p);
         Bytes c0(all.begin() + e.Offset, all.begin() + e.Offset + stride);
         Bytes c1(all.begin() + e.Offset + stride, all.begin() + e.Offset + 2 * stride);
         patch(p, e.Offset, c1);
         patch(p, e.Offset + stride, c0);
       }},
      {"chunk from another entry", 1,
       [&](const fs::path& p, const vault::Entry& e, const vault::Entry& other) {
         Bytes all = readFile(p);
         patch(p, e.Offset + stride, Bytes(all.begin() + other.Offset + stride, all.begin() + other.Offset + 2 * stride));
       }},
      {"flipped bit in a ciphertext", 1,
       [&](const fs::path& p, const vault::Entry& e, const vault::Entry&) { flipBit(p, e.Offset + stride + 100, 3); }},
      {"flipped bit in a tag", 2,
       [&](const fs::path& p, const vault::Entry& e, const vault::Entry&) {
         flipBit(p, e.Offset + 2 * stride + 10 + 5, 7);
       }},
      {"cut inside the last chunk", 2,
       [&](const fs::path& p, const vault::Entry& e, const vault::Entry&) {
         fs::resize_file(p, static_cast<std::uintmax_t>(e.Offset + 2 * stride + 3));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = create();
    // Two entries of three chunks each; the second is damaged.
    vault::Entry other = add(*v, "other", pattern(2 * chunkSize + 10, 7));
    vault::Entry e = add(*v, "victim", pattern(2 * chunkSize + 10, 8));
    ASSERT_TRUE(v->Close().ok());
    c.damage(path("c.strovo"), e, other);
    v.reset();  // one handle at a time: a second is refused
    v = reopen();
    auto o = v->Reader(e.ID);
    ASSERT_TRUE(o.ok());
    std::string buf(chunkSize, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
    std::string expect = pattern(2 * chunkSize + 10, 8);
    for (std::size_t k = 0; k < c.badChunk; ++k) {
      auto n = o->stream->Read(p, buf.size());
      ASSERT_TRUE(n.ok()) << "chunk " << k;
      ASSERT_EQ(*n, chunkSize);
      EXPECT_TRUE(buf == expect.substr(k * chunkSize, chunkSize));
    }
    auto n = o->stream->Read(p, buf.size());
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(n.error().is(vault::ErrCorrupt));
    EXPECT_TRUE(o->stream->Read(p, buf.size()).error().is(vault::ErrCorrupt)) << "the stream stays ended";
    // The other entry is untouched by all but the swap of its own chunks.
    if (std::string(c.name) != "cut inside the last chunk") {
      auto good = readAll(*v, other.ID);
      ASSERT_TRUE(good.ok());
      EXPECT_TRUE(*good == pattern(2 * chunkSize + 10, 7));
    }
    ASSERT_TRUE(v->Close().ok());
    fs::remove(path("c.strovo"));
  }
}

// A read error of the medium under one chunk is told as the system tells
// it, not as damage: the stream hands out the chunks before it and then
// stays ended with the system's error; the bytes themselves are intact.
TEST_F(EntriesTest, ReadErrorOfTheMediumIsNotDamage) {
  const std::int64_t stride = chunkSize + 16;
  const std::string data = pattern(2 * chunkSize + 10, 8);
  auto v = create();
  vault::Entry e = add(*v, "victim", data);
  v.reset();
  v = reopen();
  // The project's words, the system's own reason and the hint for it; on
  // Windows the reason is the system's text in its language.
  const std::string head = "Lesen fehlgeschlagen: " + platform::PathToUtf8(path("c.strovo")) + " (";
  const std::string tail = ") \u2014 Ein-/Ausgabefehler des Datentr\u00e4gers: wurde der Stick abgezogen?";
  auto told = [&](const std::string& m) {
#ifdef _WIN32
    return m.starts_with(head) && m.ends_with(tail) && m.size() > head.size() + tail.size();
#else
    return m == head + "Input/output error" + tail;
#endif
  };
  {
    BadSectors bad(e.Offset + stride + 4096, e.Offset + stride + 4097);  // one byte of the second chunk
    auto o = v->Reader(e.ID);
    ASSERT_TRUE(o.ok());
    std::string buf(chunkSize, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
    auto n = o->stream->Read(p, buf.size());
    ASSERT_TRUE(n.ok());
    EXPECT_TRUE(buf == data.substr(0, chunkSize));
    for (int again = 0; again < 2; ++again) {
      n = o->stream->Read(p, buf.size());
      ASSERT_FALSE(n.ok());
      EXPECT_FALSE(n.error().is(vault::ErrCorrupt));
      EXPECT_EQ(n.error().kind(), strovo::SysKind::DeviceIO);
      EXPECT_TRUE(told(n.error().message())) << n.error().message();
    }
    strovo::Status seek = o->stream->SeekTo(0);
    ASSERT_FALSE(seek.ok());
    EXPECT_TRUE(told(seek.error().message())) << "the stream stays ended: " << seek.error().message();
  }
  auto whole = readAll(*v, e.ID);
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(*whole == data);
}

TEST_F(EntriesTest, PushFormWritesTheSameBytesAsTheStreamForm) {
  std::string data = pattern(chunkSize + 1000, 3);
  auto v = create();
  StringSource src(data, 777);
  auto a = v->Add("x", src);
  ASSERT_TRUE(a.ok());
  auto w = v->BeginAdd("x");
  ASSERT_TRUE(w.ok());
  // Pieces of awkward sizes, including empty ones and one across the
  // chunk boundary.
  std::size_t pos = 0;
  for (std::size_t step : std::initializer_list<std::size_t>{0, 1, 4095, chunkSize - 4096, 0, 900, 100}) {
    ASSERT_TRUE((*w)->Write(strovo::AsBytes(std::string_view(data).substr(pos, step))).ok());
    pos += step;
  }
  ASSERT_EQ(pos, data.size());
  auto b = (*w)->Finish();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->Size, a->Size);
  EXPECT_EQ(b->Offset, a->Offset + a->Size + 2 * 16);
  EXPECT_FALSE((*w)->Finish().ok()) << "a finished writer refuses more";
  EXPECT_EQ(*readAll(*v, b->ID), data);
  // Both forms cut the data into the same chunks: b starts where a's two
  // chunks end and takes exactly as much room.
  ASSERT_TRUE(v->Close().ok());
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path("c.strovo"))), b->Offset + b->Size + 2 * 16);
}

TEST_F(EntriesTest, AbandonedPushIndexesNothing) {
  auto v = create();
  vault::Entry first = add(*v, "first", "1");
  for (int how = 0; how < 2; ++how) {
    auto w = v->BeginAdd("dropped");
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(strovo::AsBytes(pattern(chunkSize + 10))).ok());
    EXPECT_FALSE(v->BeginAdd("second writer").ok()) << "one writer at a time";
    if (how == 0)
      (*w)->Abandon();
    else
      w->reset();  // destruction without Finish
    EXPECT_EQ(v->List().size(), 1u);
  }
  // The next add takes the place of the dropped chunks.
  vault::Entry next = add(*v, "next", "2");
  EXPECT_EQ(next.Offset, first.Offset + 17);
  ASSERT_TRUE(v->Close().ok());
  v.reset();  // one handle at a time: a second is refused
  v = reopen();
  ASSERT_EQ(v->List().size(), 2u);
  EXPECT_EQ(*readAll(*v, next.ID), "2");
}

TEST_F(EntriesTest, FailedSourceIndexesNothing) {
  auto v = create();
  FailingSource bad(chunkSize + 5);
  auto e = v->Add("bad", bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "read: source broke");
  EXPECT_TRUE(v->List().empty());
  vault::Entry ok = add(*v, "ok", "fine");
  EXPECT_EQ(ok.Offset, dataStart) << "dataEnd did not move";
  v.reset();  // one handle at a time: a second is refused
  v = reopen();
  EXPECT_EQ(v->List().size(), 1u);
}

TEST_F(EntriesTest, ReadersAndWritersOutliveTheirVault) {
  auto v = create();
  vault::Entry e = add(*v, "a", "abc");
  auto o = v->Reader(e.ID);
  auto w = v->BeginAdd("late");
  ASSERT_TRUE(o.ok() && w.ok());
  ASSERT_TRUE(v->Close().ok());
  std::uint8_t b[4];
  EXPECT_FALSE(o->stream->Read(b, 4).ok());
  EXPECT_FALSE((*w)->Write(strovo::AsBytes(std::string_view("x"))).ok());
  EXPECT_FALSE((*w)->Finish().ok());
  v.reset();
  EXPECT_FALSE(o->stream->Read(b, 4).ok());
  w->reset();
}

TEST_F(EntriesTest, ReopenedContainerAppendsAfterTheFileEnd) {
  auto v = create();
  vault::Entry a = add(*v, "a", "abc");
  ASSERT_TRUE(v->Close().ok());
  // Chunks left by an add that never reached the index (its program was
  // killed before it could cut them off).
  {
    std::ofstream out(path("c.strovo"), std::ios::binary | std::ios::app);
    out << pattern(chunkSize + 16);
  }
  auto size = static_cast<std::int64_t>(fs::file_size(path("c.strovo")));
  EXPECT_EQ(size, a.Offset + 19 + static_cast<std::int64_t>(chunkSize) + 16);
  v.reset();  // one handle at a time: a second is refused
  v = reopen();
  vault::Entry b = add(*v, "b", "def");
  EXPECT_EQ(b.Offset, size);
  EXPECT_EQ(*readAll(*v, a.ID), "abc");
  EXPECT_EQ(*readAll(*v, b.ID), "def");
}

}  // namespace
}  // namespace vault_test
