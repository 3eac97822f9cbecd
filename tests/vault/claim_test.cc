// One program at a time per container: every handle holds the file for
// itself, a new container replaces the old one only when complete, and a
// failed attempt writes nothing but what it changes.
#include <gtest/gtest.h>

#include <set>

#include "helpers.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

using ClaimTest = ScratchTest;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir)) s.insert(e.path().filename().string());
  return s;
}

void makeContainer(const fs::path& p, const std::string& pw, const std::string& entry) {
  auto c = vault::Create(p, pw, smallOpts());
  ASSERT_TRUE(c.ok()) << c.error().message();
  StringSource src(entry);
  ASSERT_TRUE(c->vault->Add(entry, src).ok());
  ASSERT_TRUE(c->vault->Close().ok());
}

TEST_F(ClaimTest, HeldContainerRefusesEveryOtherProgramAndChangesNothing) {
  const fs::path p = path("c.strovo");
  makeContainer(p, "pw", "eins");
  const Bytes before = readFile(p);

  auto held = vault::Open(p, "pw", false);
  ASSERT_TRUE(held.ok());
  // Right and wrong secrets alike are refused before any attempt: nothing
  // is derived and nothing is counted while another handle holds the file.
  for (const char* secret : {"pw", "falsch"}) {
    auto v = vault::Open(p, secret, true);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().is(vault::ErrBusy)) << v.error().message();
  }
  auto claim = vault::Claim(p);
  ASSERT_FALSE(claim.ok());
  EXPECT_TRUE(claim.error().is(vault::ErrBusy));
  auto replaced = vault::Create(p, "neu", smallOpts());
  ASSERT_FALSE(replaced.ok());
  EXPECT_TRUE(replaced.error().is(vault::ErrBusy));
  EXPECT_EQ(readFile(p), before);
  EXPECT_EQ(names(dir_), std::set<std::string>{"c.strovo"});
  EXPECT_EQ(vault::Peek(p).failCount, 0u) << "Peek reads without a claim";

  ASSERT_TRUE((*held)->Close().ok());
  auto v = vault::Open(p, "pw", false);
  ASSERT_TRUE(v.ok()) << "closing gives the container free";
  EXPECT_EQ((*v)->List().size(), 1u);
}

TEST_F(ClaimTest, OpenThroughAClaimKeepsItAcrossFailedAttempts) {
  const fs::path p = path("c.strovo");
  makeContainer(p, "pw", "eins");
  auto claim = vault::Claim(p);
  ASSERT_TRUE(claim.ok());
  platform::File f = std::move(*claim);

  auto wrong = vault::OpenClaimed(f, "falsch", true);
  EXPECT_TRUE(wrong.error().is(vault::ErrWrongSecret));
  EXPECT_TRUE(f.is_open()) << "a failed attempt leaves the claim with the caller";
  EXPECT_EQ(vault::Peek(p).failCount, 1u);
  EXPECT_TRUE(vault::Open(p, "pw", false).error().is(vault::ErrBusy));

  auto v = vault::OpenClaimed(f, "pw", true);
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(f.is_open()) << "the handle took the claim over";
  EXPECT_EQ(vault::Peek(p).failCount, 0u);
  EXPECT_TRUE(vault::Open(p, "pw", false).error().is(vault::ErrBusy));
  v->reset();
  EXPECT_TRUE(vault::Open(p, "pw", false).ok());
}

TEST_F(ClaimTest, NewContainerReplacesTheOldOnlyWhenInstalled) {
  const fs::path p = path("c.strovo");
  makeContainer(p, "alt", "alt.txt");
  const Bytes old = readFile(p);

  // Given up before Install (an error, a failed output): the old file is
  // untouched and the temporary file is gone.
  {
    auto c = vault::CreateBeside(p, "neu", smallOpts());
    ASSERT_TRUE(c.ok()) << c.error().message();
    StringSource src("neu");
    ASSERT_TRUE(c->vault->Add("neu.txt", src).ok());
    EXPECT_EQ(names(dir_).size(), 2u) << "built beside the old file";
    EXPECT_TRUE(vault::Open(p, "alt", false).error().is(vault::ErrBusy)) << "the old file is held meanwhile";
    EXPECT_EQ(readFile(p), old);
  }
  EXPECT_EQ(readFile(p), old);
  EXPECT_EQ(names(dir_), std::set<std::string>{"c.strovo"});

  // A temporary file that a killed run left is removed by the next run;
  // one that a running program holds is not.
  const fs::path leftover = path(".c.strovo.0badf00d.tmp"), busy = path(".c.strovo.00000001.tmp");
  writeFile(leftover, Bytes(100, 1));
  writeFile(busy, Bytes(100, 2));
  auto busyClaim = vault::Claim(busy);
  ASSERT_TRUE(busyClaim.ok());
  EXPECT_TRUE(vault::IsTemporaryOf(leftover, p));
  EXPECT_FALSE(vault::IsTemporaryOf(path(".c.strovo.0badf00d.tmpx"), p));
  EXPECT_FALSE(vault::IsTemporaryOf(path(".d.strovo.0badf00d.tmp"), p));

  auto c = vault::CreateBeside(p, "neu", smallOpts());
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(busy));
  StringSource src("neu");
  ASSERT_TRUE(c->vault->Add("neu.txt", src).ok());
  ASSERT_TRUE(c->vault->Install().ok());
  EXPECT_TRUE(vault::Open(p, "neu", false).error().is(vault::ErrBusy)) << "the new file is held by its creator";
  ASSERT_TRUE(c->vault->Close().ok());
  (void)busyClaim->Close();
  fs::remove(busy);
  EXPECT_EQ(names(dir_), std::set<std::string>{"c.strovo"});

  auto v = vault::Open(p, "neu", false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ((*v)->List().size(), 1u);
  EXPECT_EQ((*v)->List()[0].Name, "neu.txt");
  EXPECT_EQ(*readAll(**v, (*v)->List()[0].ID), "neu");
  EXPECT_TRUE(vault::Open(p, "alt", false).error().is(vault::ErrBusy));
}

// The bytes of the file that differ between two readings.
std::set<std::size_t> changed(const Bytes& a, const Bytes& b) {
  std::set<std::size_t> s;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) s.insert(i);
  return s;
}

bool within(const std::set<std::size_t>& s, std::size_t lo, std::size_t hi) {
  return std::all_of(s.begin(), s.end(), [&](std::size_t i) { return i >= lo && i < hi; });
}

TEST_F(ClaimTest, FailedAttemptWritesOnlyTheCounterAndTheSlotsItClears) {
  const fs::path p = path("c.strovo");
  auto opts = smallOpts();
  opts.FailMax = 2;
  opts.FailAction = vault::FailActionLock;
  auto c = vault::Create(p, "pw", opts);
  ASSERT_TRUE(c.ok());
  const std::string recovery(c->recoveryKey.str());
  ASSERT_TRUE(c->vault->Close().ok());
  // Bytes the engine does not write itself: they must stay as they are.
  patch(p, 80, Bytes(48, 0x5A));
  patch(p, 400, Bytes(64, 0xA5));

  Bytes before = readFile(p);
  EXPECT_TRUE(vault::Open(p, "falsch", true).error().is(vault::ErrWrongSecret));
  Bytes after = readFile(p);
  auto diff = changed(before, after);
  EXPECT_FALSE(diff.empty());
  EXPECT_TRUE(within(diff, 64, 68)) << "only the counter";

  before = after;
  EXPECT_TRUE(vault::Open(p, "falsch", true).error().is(vault::ErrRecoveryOnly));
  after = readFile(p);
  diff = changed(before, after);
  EXPECT_TRUE(std::all_of(diff.begin(), diff.end(), [](std::size_t i) {
    return (i >= 64 && i < 68) || (i >= 128 && i < 192);
  })) << "the counter and slot 0";
  EXPECT_TRUE(std::any_of(diff.begin(), diff.end(), [](std::size_t i) { return i >= 128 && i < 192; }));

  // A success puts the counter back, and nothing else.
  before = after;
  ASSERT_TRUE(vault::Open(p, recovery, true).ok());
  after = readFile(p);
  EXPECT_TRUE(within(changed(before, after), 64, 68));
  EXPECT_EQ(vault::Peek(p).failCount, 0u);
}

// The check before a pack is exact: what it lets through fits, one more
// entry does not.
TEST_F(ClaimTest, PlannedEntriesFitExactlyAsTheAddsWillWriteThem) {
  std::vector<vault::PlannedEntry> planned;
  const std::string longName(900, 'n');
  while (vault::FitsNewIndex(planned)) planned.push_back({longName + std::to_string(planned.size()), 3});
  ASSERT_GT(planned.size(), 500u);
  const std::size_t most = planned.size() - 1;

  auto c = vault::Create(path("c.strovo"), "pw", smallOpts());
  ASSERT_TRUE(c.ok());
  c->vault->BeginBatch();
  for (std::size_t i = 0; i < most; ++i) {
    StringSource src("abc");
    auto e = c->vault->Add(planned[i].name, src);
    ASSERT_TRUE(e.ok()) << i << ": " << e.error().message();
  }
  StringSource src("abc");
  auto over = c->vault->Add(planned[most].name, src);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "strovo: Index voll (zu viele Dateien)");
  EXPECT_TRUE(vault::FitsNewIndex({}));
}

}  // namespace
}  // namespace vault_test
