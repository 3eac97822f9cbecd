// Batches of adds: the index is written once per Commit, and nothing whose
// add succeeded is ever left out of it.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/file.h"

#include "helpers.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

using BatchTest = ScratchTest;

// What the file holds now, read from a copy: the container itself is held
// by the handle under test.
std::size_t onDisk(const fs::path& p) {
  fs::path copy = p;
  copy += ".kopie";
  // Removed first: the Windows runtime's copy_file refuses to overwrite.
  fs::remove(copy);
  fs::copy_file(p, copy);
  auto v = vault::Open(copy, "pw", false);
  EXPECT_TRUE(v.ok());
  return v.ok() ? (*v)->List().size() : 0;
}

TEST_F(BatchTest, IndexWrittenAtCommitAndOnEveryWayOut) {
  auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  vault::Vault& v = *c->vault;
  StringSource first(pattern(1500000, 1));
  ASSERT_TRUE(v.Add("vorher", first).ok());  // outside the batch: indexed at once

  v.BeginBatch();
  StringSource a(pattern(10, 2)), b(pattern(1048576, 3));
  auto ea = v.Add("a", a);
  auto eb = v.Add("b", b);
  ASSERT_TRUE(ea.ok() && eb.ok());
  EXPECT_EQ(v.List().size(), 3u);
  EXPECT_EQ(eb->Offset, ea->Offset + 10 + 16);
  EXPECT_EQ(*readAll(v, eb->ID), pattern(1048576, 3));
  EXPECT_EQ(onDisk(path("c.strovo")), 1u);

  ASSERT_TRUE(v.Commit().ok());
  EXPECT_EQ(onDisk(path("c.strovo")), 3u);

  // Still batching after Commit; destroying the handle commits the rest.
  StringSource d(pattern(5, 4));
  auto ed = v.Add("d", d);
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(onDisk(path("c.strovo")), 3u);
  c->vault.reset();

  auto re = vault::Open(path("c.strovo"), "pw", false);
  ASSERT_TRUE(re.ok());
  auto list = (*re)->List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3], *ed);
  EXPECT_EQ(*readAll(**re, ea->ID), pattern(10, 2));
  EXPECT_EQ(*readAll(**re, ed->ID), pattern(5, 4));
}

TEST_F(BatchTest, CloseEndBatchAndDeleteCommitPendingRecords) {
  struct Case {
    const char* name;
    std::function<void(vault::Vault&)> leave;
  };
  std::vector<Case> cases = {
      {"Close", [](vault::Vault& v) { EXPECT_TRUE(v.Close().ok()); }},
      {"EndBatch", [](vault::Vault& v) { EXPECT_TRUE(v.EndBatch().ok()); }},
      {"Delete", [](vault::Vault& v) { EXPECT_TRUE(v.Delete(v.List()[0].ID).ok()); }},
  };
  for (const auto& cs : cases) {
    fs::path p = path(std::string(cs.name) + ".strovo");
    auto c = vault::Create(p, "pw", smallOpts());
    ASSERT_TRUE(c.ok());
    c->vault->BeginBatch();
    for (int i = 0; i < 3; ++i) {
      StringSource s(pattern(100, i));
      ASSERT_TRUE(c->vault->Add("f" + std::to_string(i), s).ok());
    }
    cs.leave(*c->vault);
    // Looked at while the handle may still be open.
    EXPECT_EQ(onDisk(p), std::string(cs.name) == "Delete" ? 2u : 3u) << cs.name;
  }
  // After EndBatch every add writes the index itself again.
  auto v = vault::Open(path("EndBatch.strovo"), "pw", false);
  ASSERT_TRUE(v.ok());
  (*v)->BeginBatch();
  ASSERT_TRUE((*v)->EndBatch().ok());
  StringSource s("x");
  ASSERT_TRUE((*v)->Add("nachher", s).ok());
  EXPECT_EQ(onDisk(path("EndBatch.strovo")), 4u);
}

// The index text a batch builds record by record is what the container
// holds: names that need escapes, a delete in the middle of the batch (which
// writes the index itself), adds after it and a commit all give back on
// reopening exactly the list the handle had.
TEST_F(BatchTest, IndexTextOfABatchMatchesItsEntries) {
  auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  vault::Vault& v = *c->vault;
  const std::vector<std::string> names = {"schl\u00fcssel \"neu\".txt", "a<b>&c", "tab\there\nzeile", "\u2028/\\x",
                                          "plain", std::string("nul\0mitte", 9)};
  auto addAll = [&](int from) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      StringSource s(pattern(50 + i, static_cast<std::uint32_t>(from + i)));
      ASSERT_TRUE(v.Add(names[i] + std::to_string(from), s).ok());
    }
  };
  v.BeginBatch();
  addAll(0);
  ASSERT_TRUE(v.Delete(v.List()[2].ID).ok());
  addAll(100);
  ASSERT_TRUE(v.Commit().ok());
  addAll(200);
  std::vector<vault::Entry> before = v.List();
  ASSERT_TRUE(v.Close().ok());

  auto re = vault::Open(path("c.strovo"), "pw", false);
  ASSERT_TRUE(re.ok());
  EXPECT_EQ((*re)->List(), before);
  EXPECT_EQ(before.size(), 3 * names.size() - 1);
}

// The index fills up at exactly the same record in a batch as one add at a
// time. Long names until the first refusal, then one name that leaves a
// little room, then one name a byte too long for that room and one that
// fills it exactly: both containers must accept and refuse alike.
TEST_F(BatchTest, FullIndexRefusedAtTheSameAddAsWithoutBatch) {
  auto batched = vault::Create(path("batch.strovo"), "pw", smallOpts());
  auto single = vault::Create(path("single.strovo"), "pw", smallOpts());
  ASSERT_TRUE(batched.ok() && single.ok());
  batched->vault->BeginBatch();

  std::vector<std::string> accepted;
  auto addBoth = [&](std::size_t len) {
    std::string name(len, static_cast<char>('a' + accepted.size() % 26));
    StringSource s1("inhalt"), s2("inhalt");
    auto r1 = batched->vault->Add(name, s1);
    auto r2 = single->vault->Add(name, s2);
    EXPECT_EQ(r1.ok(), r2.ok()) << "name length " << len << " after " << accepted.size() << " entries";
    if (!r1.ok()) {
      EXPECT_EQ(r1.error().message(), "strovo: Index voll (zu viele Dateien)");
      EXPECT_EQ(r2.ok() ? "" : r2.error().message(), r1.error().message());
      return false;
    }
    accepted.push_back(name);
    return true;
  };
  // The name length that fills the free bytes of the index exactly.
  auto fillingLength = [&]() -> std::size_t {
    auto list = batched->vault->List();
    vault::Entry next = list.back();
    next.Name.clear();
    next.Offset += next.Size + 16;
    std::size_t emptyRecord = vault::encodeIndex({next}).size() - 2;
    std::size_t free = vault::indexSize - 32 - vault::encodeIndex(list).size() - 1;  // and a comma
    return free > emptyRecord ? free - emptyRecord : 0;
  };

  while (addBoth(65536)) {
  }
  ASSERT_GT(accepted.size(), 10u);
  std::size_t fill = fillingLength();
  if (fill > 1000) {
    ASSERT_TRUE(addBoth(fill - 500));
    fill = fillingLength();
  }
  ASSERT_GT(fill, 100u);
  EXPECT_FALSE(addBoth(fill + 1));
  EXPECT_TRUE(addBoth(fill));
  EXPECT_FALSE(addBoth(1));

  EXPECT_EQ(batched->vault->List().size(), accepted.size());
  ASSERT_TRUE(batched->vault->EndBatch().ok());
  batched->vault.reset();
  auto re = vault::Open(path("batch.strovo"), "pw", false);
  ASSERT_TRUE(re.ok());
  auto list = (*re)->List();
  ASSERT_EQ(list.size(), accepted.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Name, accepted[i]);
    EXPECT_EQ(*readAll(**re, list[i].ID), "inhalt");
  }
}

// A batch's small chunks go to the file together. When such a write fails
// half-way (the medium stays), the entries whose chunks it held are dropped
// from the list and the call that wrote fails; everything written before
// stays, later adds work, and the container opens with exactly those
// entries, each reading back whole, and nothing left beyond them.
TEST_F(BatchTest, FailedGatheredWriteDropsOnlyTheEntriesItHeld) {
  // Cuts the n-th write at or beyond `from` in half, once.
  class CutNthWrite : public platform::WritePlan {
   public:
    CutNthWrite(std::int64_t from, int n) : from_(from), n_(n) {}
    std::size_t Write(std::int64_t off, const std::uint8_t*, std::size_t len) override {
      if (off < from_ || ++seen_ != n_) return len;
      cut = true;
      return len / 2;
    }
    bool cut = false;

   private:
    std::int64_t from_;
    int n_, seen_ = 0;
  };
  struct Case {
    int failingWrite;
    bool bigFails, commitFails;
    std::vector<std::string> kept;  // of the batch's entries
  };
  // The writes of the batch: 1 "eins", gathered, before big's first whole
  // chunk; 2 to 6 big's five whole chunks; 7 big's short last chunk with
  // "small", gathered, at the commit.
  const std::vector<Case> cases = {
      {1, true, false, {"small"}},
      {4, true, false, {"eins", "small"}},
      {7, false, true, {"eins"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE("failing write " + std::to_string(cs.failingWrite));
    fs::path p = path("c" + std::to_string(cs.failingWrite) + ".strovo");
    auto c = vault::Create(p, "pw", smallOpts());
    ASSERT_TRUE(c.ok());
    vault::Vault& v = *c->vault;
    std::map<std::string, std::string> want;  // name -> bytes
    want["vorher"] = pattern(3000, 1);
    StringSource first(want["vorher"]);
    ASSERT_TRUE(v.Add("vorher", first).ok());

    v.BeginBatch();
    const std::map<std::string, std::string> batch = {
        {"eins", pattern(1000, 5)}, {"big", pattern(5 * 1048576 + 100, 2)}, {"small", pattern(1000, 3)}};
    {
      CutNthWrite plan(v.List().back().Offset + 3000 + 16, cs.failingWrite);
      platform::SetWritePlan(&plan);
      StringSource s1(batch.at("eins")), sb(batch.at("big")), ss(batch.at("small"));
      bool einsOk = v.Add("eins", s1).ok();
      bool bigOk = v.Add("big", sb).ok();
      bool smallOk = v.Add("small", ss).ok();
      bool commitOk = v.Commit().ok();
      platform::SetWritePlan(nullptr);
      ASSERT_TRUE(plan.cut);
      EXPECT_TRUE(einsOk && smallOk);
      EXPECT_EQ(bigOk, !cs.bigFails);
      EXPECT_EQ(commitOk, !cs.commitFails);
    }
    for (const auto& name : cs.kept) want[name] = batch.at(name);
    want["nachher"] = pattern(700, 4);
    StringSource after(want["nachher"]);
    ASSERT_TRUE(v.Add("nachher", after).ok());
    EXPECT_EQ(v.List().size(), want.size());
    ASSERT_TRUE(v.EndBatch().ok());
    ASSERT_TRUE(v.Close().ok());

    auto re = vault::Open(p, "pw", false);
    ASSERT_TRUE(re.ok());
    auto list = (*re)->List();
    ASSERT_EQ(list.size(), want.size());
    std::int64_t end = 0;
    for (const auto& e : list) {
      ASSERT_TRUE(want.count(e.Name)) << e.Name;
      auto got = readAll(**re, e.ID);
      ASSERT_TRUE(got.ok()) << e.Name;
      EXPECT_EQ(*got, want[e.Name]) << e.Name;
      end = std::max(end, e.Offset + vault::StoredSize(e.Size));
    }
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(p)), end);
  }
}

}  // namespace
}  // namespace vault_test
