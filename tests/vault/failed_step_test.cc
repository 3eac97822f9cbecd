// Every file step of an operation fails in turn: each write (refused whole
// or cut short), each length change and each flush of an add, a delete, a
// batch with its commit and a compaction, with an input/output error or
// with "no space left". The operation must report the failure unless the
// step came after the index was in place, or was a write beyond the end of
// the data that the operation can do without when the stick is full (the
// index's safety copy, compaction's copy beyond the end); whatever was
// reported stored must read back byte-exact after reopening; the container
// must open again, and no entry may be listed, in the handle or after
// reopening, that does not read back as it was added.
#include <functional>
#include <map>
#include <set>

#include "helpers.h"
#include "platform/file.h"
#include "vault/internal.h"

namespace vault_test {
namespace {

const std::string kPw = "step-pw";

using Step = platform::WritePlan::Step;
using Failure = platform::WritePlan::Failure;

// How the chosen step fails: whole, or (a write) after half of its bytes.
enum class Fault { None, Refuse, Short };
// What the medium does after that: works again, is gone (every later step
// fails), or stays full (every later write beyond the end of the file
// fails with "no space left"; length changes and flushes go through).
enum class After { Stays, Pulled, Full };

std::string describe(Step kind, Fault fault, Failure failure, After after) {
  std::string s = kind == Step::Write ? "write" : kind == Step::Truncate ? "length change" : "flush";
  s += fault == Fault::Short ? " cut short" : " failed";
  s += failure == Failure::NoSpace ? " with no space left" : " with an I/O error";
  s += after == After::Stays ? ", medium stays" : after == After::Pulled ? ", medium pulled" : ", stick stays full";
  return s;
}

// Counts the file steps of the container file and fails the chosen one.
class StepPlan : public platform::WritePlan {
 public:
  StepPlan(fs::path file, std::size_t failAt, Fault fault, Failure failure, After after)
      : file_(std::move(file)), failAt_(failAt), fault_(fault), failure_(failure), after_(after) {}
  struct Record {
    Step kind = Step::Write;
    std::int64_t off = 0;
    std::size_t len = 0;
    bool grows = false;  // a write that reaches beyond the end of the file
  };
  std::vector<Record> steps;

  std::size_t Write(std::int64_t off, const std::uint8_t*, std::size_t len) override {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    const bool grows = !ec && off + static_cast<std::int64_t>(len) > static_cast<std::int64_t>(size);
    steps.push_back({Step::Write, off, len, grows});
    if (gone_) return stopped(Failure::IO, 0);
    if (full_ && grows) return stopped(Failure::NoSpace, 0);
    if (steps.size() - 1 != failAt_) return len;
    if (fault_ == Fault::Refuse) return fail(0);
    if (fault_ == Fault::Short) return fail(len / 2);
    return len;
  }
  bool Allow(Step kind) override {
    steps.push_back({kind, 0, 0, false});
    if (gone_) return stopped(Failure::IO, false);
    if (steps.size() - 1 != failAt_ || fault_ != Fault::Refuse) return true;
    return fail(false);
  }
  Failure FailureOf(Step) override { return last_; }
  bool failed() const { return failed_; }

 private:
  template <typename T>
  T stopped(Failure f, T result) {
    last_ = f;
    return result;
  }
  template <typename T>
  T fail(T result) {
    failed_ = true;
    if (after_ == After::Pulled) gone_ = true;
    if (after_ == After::Full) full_ = true;
    return stopped(failure_, result);
  }
  fs::path file_;
  std::size_t failAt_;
  Fault fault_;
  Failure failure_;
  After after_;
  Failure last_ = Failure::IO;
  bool failed_ = false;
  bool gone_ = false;
  bool full_ = false;
};

struct PlanScope {
  explicit PlanScope(platform::WritePlan* p) { platform::SetWritePlan(p); }
  ~PlanScope() { platform::SetWritePlan(nullptr); }
};

// What an operation reported: names that it stored (they must survive) and
// names that it removed (they must be gone), each only once it said so; and
// the names it set out to remove, which after a failure may be there or not.
struct Outcome {
  bool ok = true;
  std::string error;
  std::set<std::string> stored, removed, mayGo;
};

using Contents = std::map<std::string, std::string>;  // name -> bytes

struct Operation {
  const char* name;
  std::function<Outcome(vault::Vault&, Contents&)> run;
  // Copies entries beyond the end of the data, which it may go without
  // when the stick is full.
  bool copiesBeyondEnd = false;
};

Outcome failed(Outcome o, const strovo::Error& e) {
  o.ok = false;
  o.error = e.message();
  return o;
}

// Adds name with data and notes its content; the add reports the outcome.
strovo::Result<vault::Entry> add(vault::Vault& v, Contents& want, const std::string& name, std::string data) {
  want[name] = data;
  StringSource src(std::move(data), 64 << 10);
  return v.Add(name, src);
}

class FailedStepTest : public ScratchTest {
 protected:
  // Four entries, one over three chunks; "weg" is deleted, so that a
  // compaction has a gap to close.
  void SetUp() override {
    ScratchTest::SetUp();
    // Hundreds of runs with several flushes each.
    file_ = memoryPath("c.strovo");
    auto c = vault::Create(file_, kPw, smallOpts());
    ASSERT_TRUE(c.ok());
    Contents all;
    ASSERT_TRUE(add(*c->vault, all, "weg", pattern(70000, 1)).ok());
    ASSERT_TRUE(add(*c->vault, all, "klein", pattern(100, 2)).ok());
    ASSERT_TRUE(add(*c->vault, all, "gross", pattern((2 << 20) + 4321, 3)).ok());
    ASSERT_TRUE(add(*c->vault, all, "mitte", pattern(5000, 4)).ok());
    ASSERT_TRUE(add(*c->vault, all, "ende", pattern(1, 5)).ok());
    ASSERT_TRUE(c->vault->Delete(c->vault->List()[0].ID).ok());
    ASSERT_TRUE(c->vault->Close().ok());
    all.erase("weg");
    base_ = all;
    snapshot_ = readFile(file_);
  }

  static std::string idOf(vault::Vault& v, const std::string& name) {
    for (const auto& e : v.List())
      if (e.Name == name) return e.ID;
    return "";
  }

  static std::vector<Operation> operations() {
    return {
        {"add of a small file",
         [](vault::Vault& v, Contents& want) {
           Outcome o;
           auto e = add(v, want, "neu", pattern(3000, 10));
           if (!e) return failed(o, e.error());
           o.stored.insert("neu");
           return o;
         }},
        {"add over several chunks",
         [](vault::Vault& v, Contents& want) {
           Outcome o;
           auto e = add(v, want, "neu-gross", pattern((2 << 20) + 17, 11));
           if (!e) return failed(o, e.error());
           o.stored.insert("neu-gross");
           return o;
         }},
        {"delete",
         [](vault::Vault& v, Contents&) {
           Outcome o;
           o.mayGo.insert("mitte");
           if (auto st = v.Delete(idOf(v, "mitte")); !st) return failed(o, st.error());
           o.removed.insert("mitte");
           return o;
         }},
        {"batch of adds and its commit",
         [](vault::Vault& v, Contents& want) {
           Outcome o;
           v.BeginBatch();
           const std::pair<const char*, std::size_t> files[] = {
               {"b1", 10}, {"b2", 40000}, {"b3", (1 << 20) + 5}, {"b4", 0}, {"b5", 300}};
           unsigned seed = 20;
           for (const auto& [name, size] : files)
             if (auto e = add(v, want, name, pattern(size, seed++)); !e) return failed(o, e.error());
           if (auto st = v.Commit(); !st) return failed(o, st.error());
           for (const auto& [name, size] : files) o.stored.insert(name);
           return o;
         }},
        {"compaction",
         [](vault::Vault& v, Contents&) {
           Outcome o;
           auto c = v.BeginCompact();
           if (!c) return failed(o, c.error());
           for (;;) {
             auto more = (*c)->Step();
             if (!more) return failed(o, more.error());
             if (!*more) break;
           }
           return o;
         },
         /*copiesBeyondEnd=*/true},
    };
  }

  // Every entry listed reads back as it was added, and none is listed
  // twice.
  static void expectListedReadBack(vault::Vault& v, const Contents& want, const std::string& where) {
    std::set<std::string> seen;
    for (const auto& e : v.List()) {
      EXPECT_TRUE(seen.insert(e.Name).second) << where << ": " << e.Name << " listed twice";
      auto it = want.find(e.Name);
      if (it == want.end()) {
        ADD_FAILURE() << where << ": unknown entry " << e.Name;
        continue;
      }
      auto data = readAll(v, e.ID);
      if (!data) {
        ADD_FAILURE() << where << ": " << e.Name << " does not read: " << data.error().message();
        continue;
      }
      EXPECT_TRUE(*data == it->second) << where << ": " << e.Name << " reads wrong";
    }
  }

  // Runs op on a fresh copy of the container under plan, drops the handle
  // and checks what reopening finds.
  Outcome runOnce(const Operation& op, StepPlan& plan, bool readable, const std::string& what) {
    SCOPED_TRACE(what);
    writeFile(file_, snapshot_);
    Contents want = base_;
    Outcome out;
    {
      auto v = vault::Open(file_, kPw, false);
      EXPECT_TRUE(v.ok());
      if (!v.ok()) return out;
      PlanScope scope(&plan);
      out = op.run(**v, want);
      opSteps_ = plan.steps.size();
      // The handle's own view after the failure, on a medium that can
      // still be read; then it is dropped, which commits what a batch left.
      if (readable) expectListedReadBack(**v, want, "handle");
      v->reset();
    }
    auto v = vault::Open(file_, kPw, false);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    if (!v.ok()) return out;
    expectListedReadBack(**v, want, "reopened");
    std::set<std::string> listed;
    for (const auto& e : (*v)->List()) listed.insert(e.Name);
    std::set<std::string> mustHave;
    for (const auto& [name, data] : base_) mustHave.insert(name);
    for (const auto& name : out.mayGo) mustHave.erase(name);
    for (const auto& name : out.stored) mustHave.insert(name);
    for (const auto& name : mustHave) EXPECT_TRUE(listed.count(name)) << "lost: " << name;
    for (const auto& name : out.removed) EXPECT_FALSE(listed.count(name)) << "back again: " << name;
    return out;
  }

  fs::path file_;
  std::size_t opSteps_ = 0;  // the steps the last operation took before its handle was dropped
  Contents base_;
  Bytes snapshot_;
};

TEST_F(FailedStepTest, EveryStepOfEveryOperationFailsInTurn) {
  for (const Operation& op : operations()) {
    StepPlan count(file_, SIZE_MAX, Fault::None, Failure::IO, After::Stays);
    Outcome clean = runOnce(op, count, true, std::string(op.name) + ", undisturbed");
    ASSERT_TRUE(clean.ok) << op.name << ": " << clean.error;
    if (HasFailure()) return;
    // The steps the operation itself takes: closing the handle comes after.
    std::vector<StepPlan::Record> steps(count.steps.begin(), count.steps.begin() + opSteps_);
    ASSERT_FALSE(steps.empty()) << op.name;
    auto isIndexBlock = [&](std::size_t i) {
      return i < steps.size() && steps[i].kind == Step::Write && steps[i].off == vault::headerSize &&
             steps[i].len == vault::indexSize;
    };
    // The index is in place once its block is written and flushed. The
    // one step after that may fail and leave the operation done: cutting
    // off the index's safety copy, which nobody needs any more. No other.
    auto afterPlaced = [&](std::size_t i) {
      return i >= 2 && steps[i].kind == Step::Truncate && steps[i - 1].kind == Step::Sync && isIndexBlock(i - 2);
    };
    // Writes beyond the end that only want free space: the index's safety
    // copy (flushed, then the block goes in place) and, in a compaction,
    // an entry's copy beyond the end of the data.
    auto roomOnly = [&](std::size_t i) {
      if (steps[i].kind != Step::Write || !steps[i].grows) return false;
      const bool indexCopy = i + 2 < steps.size() && steps[i + 1].kind == Step::Sync && isIndexBlock(i + 2);
      return indexCopy || op.copiesBeyondEnd;
    };
    std::string trace;
    for (std::size_t i = 0; i < steps.size(); ++i)
      trace += steps[i].kind == Step::Truncate ? 't' : steps[i].kind == Step::Sync ? 's' : isIndexBlock(i) ? 'I' : 'w';
    SCOPED_TRACE(std::string(op.name) + ": steps " + trace);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      std::vector<Fault> faults = {Fault::Refuse};
      if (steps[i].kind == Step::Write && steps[i].len > 1) faults.push_back(Fault::Short);
      for (Fault fault : faults) {
        for (Failure failure : {Failure::IO, Failure::NoSpace}) {
          for (After after : {After::Stays, After::Pulled, After::Full}) {
            // A pulled stick fails with I/O errors; a full one stays full or
            // gets room again.
            if ((failure == Failure::IO && after == After::Full) ||
                (failure == Failure::NoSpace && after == After::Pulled))
              continue;
            std::string what = std::string(op.name) + ", step " + std::to_string(i) + " of " +
                               std::to_string(steps.size()) + " (" + describe(steps[i].kind, fault, failure, after) +
                               ")";
            StepPlan plan(file_, i, fault, failure, after);
            Outcome o = runOnce(op, plan, after != After::Pulled, what);
            EXPECT_TRUE(plan.failed()) << what << ": the step was never taken";
            if (failure == Failure::NoSpace && roomOnly(i)) {
              // No room beyond the end stops nothing: the index goes in
              // place without its copy, the moves that need none go on.
              EXPECT_TRUE(o.ok) << what << ": failed for want of room it can do without: " << o.error;
            } else if (o.ok) {
              EXPECT_TRUE(afterPlaced(i)) << what << ": reported done although the step failed";
            }
            if (HasFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vault_test
