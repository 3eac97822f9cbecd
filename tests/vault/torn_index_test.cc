// A stick pulled while the index is rewritten: the write is cut off at a
// chosen byte (everything after it fails, as on a vanished medium), the
// handle is dropped, and the container must open again with every entry
// from before, or all of them plus the new one, each reading back whole.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "helpers.h"
#include "platform/file.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

const std::string kPw = "torn-write-pw";

// Lets `budget` bytes of writes through, then fails every write, length
// change and flush; or fails from the `allows`-th length change or flush
// on. Records each write as it was asked for.
class PullPlan : public platform::WritePlan {
 public:
  explicit PullPlan(std::uint64_t budget, int allows = INT32_MAX) : budget_(budget), allows_(allows) {}
  std::size_t Write(std::int64_t off, const std::uint8_t* buf, std::size_t len) override {
    writes.push_back({off, len});
    if (off == vault::headerSize && len == vault::indexSize) block.assign(buf, buf + len);
    std::size_t n = pulled_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(len, budget_));
    budget_ -= n;
    if (n < len) {
      pulled_ = true;
      if (once) {
        // One failed write on a medium that stays: everything after it works.
        once = false;
        pulled_ = false;
        budget_ = UINT64_MAX;
      }
    }
    return n;
  }
  bool once = false;
  bool Allow(Step) override {
    ++allowCalls;
    if (allowCalls >= allows_) pulled_ = true;
    return !pulled_;
  }
  int allowCalls = 0;
  bool pulled() const { return pulled_; }

  struct W {
    std::int64_t off;
    std::size_t len;
  };
  std::vector<W> writes;
  Bytes block;  // the block written in place, as asked for

 private:
  std::uint64_t budget_;
  int allows_;
  bool pulled_ = false;
};

struct PlanScope {
  explicit PlanScope(platform::WritePlan* p) { platform::SetWritePlan(p); }
  ~PlanScope() { platform::SetWritePlan(nullptr); }
};

using Contents = std::map<std::string, std::string>;  // id -> bytes

enum class Op { Add, Delete, BigAdd };

class TornIndexTest : public ScratchTest {
 protected:
  // A container with some entries, one of them over several chunks, and an
  // index of a few pages.
  void SetUp() override {
    ScratchTest::SetUp();
    // Hundreds of runs with several flushes each.
    file_ = memoryPath("c.strovo");
    auto c = vault::Create(file_, kPw, smallOpts());
    ASSERT_TRUE(c.ok());
    for (int i = 0; i < 120; ++i) {
      std::string data = pattern(i == 3 ? (1 << 20) + 777 : 100 + i * 7, i + 1);
      StringSource src(data);
      auto e = c->vault->Add("ein-etwas-laengerer-dateiname-" + std::to_string(i) + ".bin", src);
      ASSERT_TRUE(e.ok());
      before_[e->ID] = data;
    }
    ASSERT_TRUE(c->vault->Close().ok());
    snapshot_ = readFile(file_);
  }

  // Runs op on a fresh copy of the snapshot under plan; returns the new
  // entry's content for an add.
  std::string run(Op op, PullPlan& plan) {
    writeFile(file_, snapshot_);
    auto v = vault::Open(file_, kPw, false);
    EXPECT_TRUE(v.ok());
    std::string added = op == Op::BigAdd ? pattern(2 * (1 << 20) + 5, 99) : pattern(5000, 98);
    PlanScope scope(&plan);
    if (op == Op::Delete) {
      (void)(*v)->Delete(before_.begin()->first);
    } else {
      StringSource src(added);
      (void)(*v)->Add("neu.bin", src);
    }
    (void)(*v)->Close();
    return added;
  }

  // The container opens with all entries from before and either the
  // operation's result or nothing of it.
  void check(Op op, const std::string& added, const std::string& what) {
    SCOPED_TRACE(what);
    auto v = vault::Open(file_, kPw, false);
    ASSERT_TRUE(v.ok()) << v.error().message();
    Contents got;
    for (const auto& e : (*v)->List()) {
      auto data = readAll(**v, e.ID);
      ASSERT_TRUE(data.ok()) << e.Name << ": " << data.error().message();
      got[e.ID] = *data;
    }
    Contents after = before_;
    if (op == Op::Delete) {
      after.erase(before_.begin()->first);
    } else {
      for (const auto& [id, data] : got)
        if (!before_.count(id)) after[id] = added;
    }
    EXPECT_TRUE(got == before_ || (got == after && after.size() != before_.size()))
        << "entries: " << got.size() << " of " << before_.size();
    ASSERT_TRUE((*v)->Close().ok());
  }

  fs::path file_;
  Contents before_;
  Bytes snapshot_;
};

TEST_F(TornIndexTest, CutAtEveryPageOfTheIndexWriteAndAtRandomBytes) {
  std::mt19937_64 rng(19);
  for (Op op : {Op::Add, Op::Delete, Op::BigAdd}) {
    const char* name = op == Op::Add ? "add" : op == Op::Delete ? "delete" : "add over chunks";
    // An undisturbed run tells where the write in place begins.
    PullPlan dry(UINT64_MAX);
    run(op, dry);
    std::uint64_t total = 0, inPlace = 0;
    bool seen = false;
    for (const auto& w : dry.writes) {
      if (w.off == vault::headerSize && w.len == vault::indexSize) {
        inPlace = total;
        seen = true;
      }
      total += w.len;
    }
    ASSERT_TRUE(seen);
    std::set<std::uint64_t> cuts;
    // Every page boundary for the index write of an add and a delete; the
    // add over several chunks goes the same way once its chunks are out.
    if (op != Op::BigAdd)
      for (std::uint64_t k = 0; k <= vault::indexSize; k += 4096) cuts.insert(inPlace + k);
    for (int i = 0; i < 40; ++i) cuts.insert(inPlace + rng() % vault::indexSize);
    for (int i = 0; i < 40; ++i) cuts.insert(rng() % (total + 1));
    for (std::uint64_t cut : cuts) {
      PullPlan plan(cut);
      std::string added = run(op, plan);
      check(op, added, std::string(name) + ", cut after " + std::to_string(cut) + " bytes");
      if (HasFatalFailure()) return;
    }
  }
}

// The write in place fails once and the medium stays (a passing input/output
// error): the failed add cleans up after itself, and must not take the
// copy with it.
TEST_F(TornIndexTest, FailedWriteInPlaceOnAMediumThatStays) {
  for (Op op : {Op::Add, Op::Delete}) {
    PullPlan dry(UINT64_MAX);
    run(op, dry);
    std::uint64_t inPlace = 0;
    for (const auto& w : dry.writes) {
      if (w.off == vault::headerSize && w.len == vault::indexSize) break;
      inPlace += w.len;
    }
    for (std::uint64_t k : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{5000}}) {
      PullPlan plan(inPlace + k);
      plan.once = true;
      std::string added = run(op, plan);
      check(op, added, "failed in place after " + std::to_string(k) + " bytes");
      if (HasFatalFailure()) return;
    }
  }
}

// An upload is under way when a delete's write in place fails (the copy is
// flushed, the block torn), and then the stick is pulled. The upload's next
// chunk would have gone where the copy lies; the copy must survive it.
TEST_F(TornIndexTest, UploadUnderWayWhenADeleteIsTornInPlace) {
  class TearInPlaceOnce : public platform::WritePlan {
   public:
    std::size_t Write(std::int64_t off, const std::uint8_t*, std::size_t len) override {
      if (off == vault::headerSize && len == vault::indexSize && !torn) {
        torn = true;
        return 4096;
      }
      return len;
    }
    bool torn = false;
  };
  writeFile(file_, snapshot_);
  auto v = vault::Open(file_, kPw, false);
  ASSERT_TRUE(v.ok());
  auto w = (*v)->BeginAdd("neu.bin");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Write(strovo::AsBytes(pattern((1 << 20) + 10, 97))).ok());  // one chunk out
  {
    TearInPlaceOnce tear;
    PlanScope scope(&tear);
    EXPECT_FALSE((*v)->Delete(before_.begin()->first).ok());
    ASSERT_TRUE(tear.torn);
    (void)(*w)->Write(strovo::AsBytes(pattern(1 << 20, 96)));  // the next chunk
  }
  PullPlan pulled(0);
  {
    PlanScope scope(&pulled);
    (*w)->Abandon();
    (void)(*v)->Close();
  }
  check(Op::Delete, "", "upload after a torn delete");
}

// Flash may keep any set of a cut write's sectors, not only a prefix: the
// block in place mixes old and new pages at random, after the copy was
// flushed.
TEST_F(TornIndexTest, BlockOfMixedOldAndNewPages) {
  std::mt19937_64 rng(7);
  PullPlan dry(UINT64_MAX);
  run(Op::Add, dry);
  std::uint64_t inPlace = 0;
  for (const auto& w : dry.writes) {
    if (w.off == vault::headerSize && w.len == vault::indexSize) break;
    inPlace += w.len;
  }
  for (int round = 0; round < 60; ++round) {
    PullPlan plan(inPlace);  // the copy is written and flushed, the block not yet
    std::string added = run(Op::Add, plan);
    ASSERT_EQ(plan.block.size(), vault::indexSize);
    int kept = 0;
    for (std::size_t page = 0; page < vault::indexSize / 4096; ++page) {
      if (rng() % 4 == 0 || round == 0) {
        patch(file_, vault::headerSize + page * 4096, plan.block.substr(page * 4096, 4096));
        ++kept;
      }
    }
    check(Op::Add, added, "round " + std::to_string(round) + ", new pages " + std::to_string(kept));
    if (HasFatalFailure()) return;
  }
}

// A copy left at the end (the cut came after the block in place was
// flushed) is no data: the next add is written over it, and a reader that
// knows nothing of copies sees a container that only carries some dead
// bytes.
TEST_F(TornIndexTest, LeftoverCopyIsReusedAndTheBlockInPlaceWins) {
  PullPlan dry(UINT64_MAX);
  run(Op::Add, dry);
  PullPlan plan(UINT64_MAX, dry.allowCalls);  // every write lands; the last step, the cut-back, fails
  std::string added = run(Op::Add, plan);
  Bytes leftover = readFile(file_);
  ASSERT_GT(leftover.size(), snapshot_.size() + added.size() + 16);
  ASSERT_EQ(std::string(leftover.end() - 16, leftover.end() - 8), "STRVIDX1");

  std::int64_t end = 0;
  {
    auto v = vault::Open(file_, kPw, false);
    ASSERT_TRUE(v.ok());
    ASSERT_EQ((*v)->List().size(), before_.size() + 1);  // the block in place has the new entry
    StringSource src("noch eins");
    auto e = (*v)->Add("noch-eins.txt", src);
    ASSERT_TRUE(e.ok());
    end = e->Offset + e->Size + 16;
    ASSERT_TRUE((*v)->Close().ok());
  }
  EXPECT_LT(end, static_cast<std::int64_t>(leftover.size()));  // written over the copy
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file_)), end);
}

// A damaged block with no copy behind it is still reported as damage, and a
// copy that does not authenticate is never taken.
TEST_F(TornIndexTest, NoUsableCopyMeansCorrupt) {
  flipBit(file_, vault::headerSize + 100);
  auto v = vault::Open(file_, kPw, false);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(vault::ErrCorrupt));

  PullPlan dry(UINT64_MAX);
  run(Op::Delete, dry);
  std::uint64_t inPlace = 0;
  for (const auto& w : dry.writes) {
    if (w.off == vault::headerSize && w.len == vault::indexSize) break;
    inPlace += w.len;
  }
  PullPlan cut(inPlace + 100);
  run(Op::Delete, cut);
  Bytes b = readFile(file_);
  b[b.size() - 40] ^= 1;  // inside the copy's sealed bytes
  writeFile(file_, b);
  v = vault::Open(file_, kPw, false);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().is(vault::ErrCorrupt));
}

}  // namespace
}  // namespace vault_test
