// Giving space back: failed adds that leave no dead bytes, compaction of
// deleted entries, and readers and writers that run between its steps.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cstring>
#include <functional>
#include <map>

#include "helpers.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

using vault::chunkSize;
using vault::dataStart;

std::int64_t stored(std::int64_t size) {
  return size + 16 * static_cast<std::int64_t>(vault::chunkCount(size));
}

class CompactTest : public ScratchTest {
 protected:
  fs::path file() const { return path("c.strovo"); }
  std::unique_ptr<vault::Vault> create() {
    auto c = vault::Create(file(), "pw", smallOpts());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    return std::move(c->vault);
  }
  std::unique_ptr<vault::Vault> reopen() {
    auto v = vault::Open(file(), "pw", false);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? std::move(*v) : nullptr;
  }
  std::int64_t size() const { return static_cast<std::int64_t>(fs::file_size(file())); }

  // Runs a compaction to its end; gives what it freed.
  static std::int64_t compact(vault::Vault& v) {
    auto c = v.BeginCompact();
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    if (!c.ok()) return -1;
    for (int guard = 0; guard < 1000000; ++guard) {
      auto more = (*c)->Step();
      EXPECT_TRUE(more.ok()) << (more.ok() ? "" : more.error().message());
      if (!more.ok() || !*more) break;
    }
    return (*c)->Freed();
  }

  // Adds one entry per size ("f0", "f1", ...; pattern bytes seeded from seed
  // and the position) and deletes those at the positions in deleted. ids
  // gets every entry's ID in order, live the bytes of those not deleted.
  void fill(vault::Vault& v, const std::vector<std::int64_t>& sizes, const std::vector<int>& deleted,
            unsigned seed, std::map<std::string, std::string>& live, std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      std::string data = pattern(static_cast<std::size_t>(sizes[i]), static_cast<unsigned>(i + seed));
      StringSource s(data);
      auto e = v.Add("f" + std::to_string(i), s);
      ASSERT_TRUE(e.ok());
      ids.push_back(e->ID);
      live[e->ID] = data;
    }
    for (int d : deleted) {
      ASSERT_TRUE(v.Delete(ids[d]).ok());
      live.erase(ids[d]);
    }
  }

  // Every entry of want is listed with its name and reads back its bytes.
  void expectContent(vault::Vault& v, const std::map<std::string, std::string>& want) {
    auto list = v.List();
    ASSERT_EQ(list.size(), want.size());
    for (const auto& e : list) {
      auto it = want.find(e.ID);
      ASSERT_NE(it, want.end()) << e.Name;
      auto got = readAll(v, e.ID);
      ASSERT_TRUE(got.ok()) << e.Name << ": " << got.error().message();
      EXPECT_TRUE(*got == it->second) << e.Name;
    }
  }
};

// ---- failed adds ------------------------------------------------------------

// A failed or dropped add cuts the file back to where its entry began.
TEST_F(CompactTest, FailedAndDroppedAddsLeaveNoBytes) {
  auto v = create();
  StringSource first(pattern(3000));
  ASSERT_TRUE(v->Add("first", first).ok());
  const std::int64_t before = size();
  struct Case {
    const char* how;
    std::function<void()> run;
  };
  std::vector<Case> cases = {
      {"source breaks after two chunks",
       [&] {
         FailingSource bad(2 * chunkSize + 7);
         EXPECT_FALSE(v->Add("bad", bad).ok());
       }},
      {"pushed writer abandoned",
       [&] {
         auto w = v->BeginAdd("dropped");
         ASSERT_TRUE(w.ok());
         ASSERT_TRUE((*w)->Write(strovo::AsBytes(pattern(chunkSize + 10))).ok());
         (*w)->Abandon();
       }},
      {"pushed writer destroyed unfinished",
       [&] {
         auto w = v->BeginAdd("dropped");
         ASSERT_TRUE(w.ok());
         ASSERT_TRUE((*w)->Write(strovo::AsBytes(pattern(3 * chunkSize))).ok());
       }},
  };
  for (const auto& c : cases) {
    c.run();
    EXPECT_EQ(size(), before) << c.how;
    EXPECT_EQ(v->List().size(), 1u) << c.how;
  }
  // A writer still under way when the container is closed (the program
  // ends during an upload): closing cuts its bytes off.
  auto open = v->BeginAdd("open");
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE((*open)->Write(strovo::AsBytes(pattern(2 * chunkSize + 5))).ok());
  ASSERT_GT(size(), before);
  ASSERT_TRUE(v->Close().ok());
  EXPECT_EQ(size(), before);
  open->reset();
  EXPECT_EQ(size(), before);
}

#ifndef _WIN32  // a tmpfs mount stands in for a full stick
// On a medium that fills up during an add, the add fails with the system's
// reason, the container keeps its length, and the space serves the next add.
TEST_F(CompactTest, FullMediumLeavesTheContainerAsItWas) {
  fs::path mnt = path("medium");
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "no tmpfs mount here (needs root)";
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  fs::path c = mnt / "c.strovo";
  std::string small = pattern(1000, 2);
  std::string id;
  {
    auto made = vault::Create(c, "pw", smallOpts());
    ASSERT_TRUE(made.ok()) << made.error().message();
    StringSource s(small);
    auto e = made->vault->Add("small", s);
    ASSERT_TRUE(e.ok());
    id = e->ID;
  }
  const auto before = fs::file_size(c);
  auto v = vault::Open(c, "pw", false);
  ASSERT_TRUE(v.ok());
  StringSource big(pattern(8 * chunkSize, 3));
  auto e = (*v)->Add("big", big);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find(std::strerror(ENOSPC)), std::string::npos) << e.error().message();
  EXPECT_EQ(fs::file_size(c), before);
  // The space is there again: a file of 3 MiB fits now.
  std::string next = pattern(3 * chunkSize, 4);
  StringSource s(next);
  auto added = (*v)->Add("next", s);
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_TRUE((*v)->Close().ok());
  v = vault::Open(c, "pw", false);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*readAll(**v, id), small);
  EXPECT_EQ(*readAll(**v, added->ID), next);
}
#endif  // _WIN32

// ---- compaction -------------------------------------------------------------

// Layouts of live and deleted entries: after a compaction every live entry
// reads back, the file holds the live entries and nothing else, and it
// reopens with the same list.
TEST_F(CompactTest, GivesBackTheSpaceOfDeletedEntries) {
  const std::int64_t M = chunkSize;
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::vector<int> deleted;  // positions among sizes
  };
  const std::vector<Case> cases = {
      {"every other of equal size", {M, M, M, M, M, M}, {0, 2, 4}},
      {"a big one first, small ones behind", {3 * M, 10, 2000, M + 1}, {0}},
      {"small gap below a big entry", {100, 2 * M + 5, 50}, {0}},
      {"a gap no later entry fits", {10, 3 * M, 4 * M}, {0}},
      {"nothing deleted", {5, M, 0}, {}},
      {"everything deleted", {M, 7, 0}, {0, 1, 2}},
      {"empty files between", {0, 300, 0, 2 * M, 0}, {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = create();
    std::map<std::string, std::string> live;
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(fill(*v, c.sizes, c.deleted, 10, live, ids));
    std::int64_t liveStored = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i)
      if (live.count(ids[i])) liveStored += stored(c.sizes[i]);
    const std::int64_t before = size();
    auto space = v->Space();
    ASSERT_TRUE(space.ok());
    EXPECT_EQ(space->reclaimable, before - dataStart - liveStored);

    EXPECT_EQ(compact(*v), before - dataStart - liveStored);
    EXPECT_EQ(size(), dataStart + liveStored);
    expectContent(*v, live);
    EXPECT_EQ(v->Space()->reclaimable, 0);
    // A new entry goes after the live ones.
    StringSource s("after");
    auto after = v->Add("after", s);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Offset, dataStart + liveStored);
    live[after->ID] = "after";
    ASSERT_TRUE(v->Close().ok());
    v = reopen();
    ASSERT_TRUE(v);
    expectContent(*v, live);
    ASSERT_TRUE(v->Close().ok());
  }
}

// Whenever the process dies, the file on disk is what the last step left:
// after every step a copy of the file must open and read back every live
// entry. The layouts put several moves into one round (entries below a
// moved one's old place, gaps filled from the top) and a gap that no entry
// above fits.
TEST_F(CompactTest, EveryStepLeavesEveryLiveEntryReadable) {
  const std::int64_t M = chunkSize;
  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::vector<int> deleted;
  };
  const std::vector<Case> cases = {
      {"every other of equal size", {M, M, M, M, M, M, M, M}, {0, 2, 4, 6}},
      {"many sizes", {3 * M + 5, 100, 2 * M, 1, 5 * M + 7, 700 * 1024, 0, 4 * M, 3000, M, 2 * M + 9}, {0, 2, 5, 8}},
      {"big gap filled by several", {4 * M, M, 10, M + 3, 2 * M, 7, M}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = create();
    std::map<std::string, std::string> live;
    std::vector<std::string> ids;
    ASSERT_NO_FATAL_FAILURE(fill(*v, c.sizes, c.deleted, 60, live, ids));
    auto comp = v->BeginCompact();
    ASSERT_TRUE(comp.ok());
    int step = 0;
    for (bool more = true; more; ++step) {
      auto r = (*comp)->Step();
      ASSERT_TRUE(r.ok()) << r.error().message();
      more = *r;
      SCOPED_TRACE("after step " + std::to_string(step));
      // Removed first: the Windows runtime refuses overwrite_existing.
      fs::remove(path("snap.strovo"));
      fs::copy_file(file(), path("snap.strovo"));
      auto snap = vault::Open(path("snap.strovo"), "pw", false);
      ASSERT_TRUE(snap.ok()) << snap.error().message();
      expectContent(**snap, live);
      if (HasFatalFailure()) return;
    }
    comp->reset();
    std::int64_t liveStored = 0;
    for (const auto& [id, d] : live) liveStored += stored(static_cast<std::int64_t>(d.size()));
    EXPECT_EQ(size(), dataStart + liveStored);
    ASSERT_TRUE(v->Close().ok());
  }
}

// Readers opened before the compaction read the right bytes between its
// steps, also of an entry that was deleted while being read: its chunks
// stay where they are until the reader is gone.
TEST_F(CompactTest, ReadersFollowMovedEntries) {
  const std::size_t M = chunkSize;
  auto v = create();
  std::vector<std::string> data, ids;
  for (unsigned i = 0; i < 6; ++i) {
    data.push_back(pattern(2 * M + 100 * i, 20 + i));
    StringSource s(data.back());
    auto e = v->Add("f" + std::to_string(i), s);
    ASSERT_TRUE(e.ok());
    ids.push_back(e->ID);
  }
  ASSERT_TRUE(v->Delete(ids[0]).ok());
  ASSERT_TRUE(v->Delete(ids[2]).ok());
  const std::int64_t lastAt = v->List().back().Offset;
  // Open readers on the last entry (the one moved first) and on one that
  // is deleted while being read.
  auto moving = v->Reader(ids[5]);
  auto doomed = v->Reader(ids[4]);
  ASSERT_TRUE(moving.ok() && doomed.ok());
  std::string gotMoving(M / 2, '\0'), gotDoomed(M / 3, '\0');
  ASSERT_EQ(*moving->stream->Read(reinterpret_cast<std::uint8_t*>(gotMoving.data()), gotMoving.size()), M / 2);
  ASSERT_EQ(*doomed->stream->Read(reinterpret_cast<std::uint8_t*>(gotDoomed.data()), gotDoomed.size()), M / 3);
  ASSERT_TRUE(v->Delete(ids[4]).ok());

  auto c = v->BeginCompact();
  ASSERT_TRUE(c.ok());
  std::uint8_t buf[4096];
  for (;;) {
    auto more = (*c)->Step();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (!*more) break;
    // A little of each stream between the steps.
    for (auto* r : {&moving, &doomed}) {
      auto n = (*r)->stream->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      (r == &moving ? gotMoving : gotDoomed).append(reinterpret_cast<char*>(buf), *n);
    }
  }
  for (auto* r : {&moving, &doomed}) {
    for (;;) {
      auto n = (*r)->stream->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      if (*n == 0) break;
      (r == &moving ? gotMoving : gotDoomed).append(reinterpret_cast<char*>(buf), *n);
    }
  }
  EXPECT_TRUE(gotMoving == data[5]);
  EXPECT_TRUE(gotDoomed == data[4]);
  EXPECT_LT(v->List().back().Offset, lastAt) << "the last entry moved down";
  // Once its reader is gone, a second run gives back the deleted entry too.
  moving->stream.reset();
  doomed->stream.reset();
  c->reset();
  compact(*v);
  std::int64_t liveStored = 0;
  for (int i : {1, 3, 5}) liveStored += stored(static_cast<std::int64_t>(data[i].size()));
  EXPECT_EQ(size(), dataStart + liveStored);
  expectContent(*v, {{ids[1], data[1]}, {ids[3], data[3]}, {ids[5], data[5]}});
}

// An add under way while the compaction runs: both finish, nothing is lost,
// and the new entry lies where its add began.
TEST_F(CompactTest, AnAddRunsBetweenTheSteps) {
  const std::size_t M = chunkSize;
  auto v = create();
  std::map<std::string, std::string> live;
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 4; ++i) {
    std::string d = pattern(M + 3 * i, 40 + i);
    StringSource s(d);
    auto e = v->Add("f" + std::to_string(i), s);
    ASSERT_TRUE(e.ok());
    ids.push_back(e->ID);
    live[e->ID] = d;
  }
  ASSERT_TRUE(v->Delete(ids[1]).ok());
  live.erase(ids[1]);
  std::string incoming = pattern(3 * M + 11, 50);
  auto w = v->BeginAdd("incoming");
  ASSERT_TRUE(w.ok());
  auto c = v->BeginCompact();
  ASSERT_TRUE(c.ok());
  std::size_t fed = 0;
  for (;;) {
    auto more = (*c)->Step();
    ASSERT_TRUE(more.ok()) << more.error().message();
    if (fed < incoming.size()) {
      std::size_t n = std::min<std::size_t>(65536, incoming.size() - fed);
      ASSERT_TRUE((*w)->Write(strovo::AsBytes(std::string_view(incoming).substr(fed, n))).ok());
      fed += n;
    }
    if (!*more) break;
  }
  if (fed < incoming.size()) {
    ASSERT_TRUE((*w)->Write(strovo::AsBytes(std::string_view(incoming).substr(fed))).ok());
  }
  auto e = (*w)->Finish();
  ASSERT_TRUE(e.ok()) << e.error().message();
  live[e->ID] = incoming;
  expectContent(*v, live);
  // With the add done, the rest is given back.
  c->reset();
  compact(*v);
  std::int64_t liveStored = 0;
  for (const auto& [id, d] : live) liveStored += stored(static_cast<std::int64_t>(d.size()));
  EXPECT_EQ(size(), dataStart + liveStored);
  v.reset();
  v = reopen();
  expectContent(*v, live);
}

TEST_F(CompactTest, ReadOnlyContainerRefuses) {
  auto o = smallOpts();
  o.ReadOnly = true;
  {
    auto c = vault::Create(file(), "pw", o);
    ASSERT_TRUE(c.ok());
  }
  auto v = reopen();
  auto c = v->BeginCompact();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(vault::ErrReadOnly));
}

}  // namespace
}  // namespace vault_test
