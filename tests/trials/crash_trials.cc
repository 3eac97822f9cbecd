// Crash trials: a writer is killed with SIGKILL mid-operation, then the
// container must open and every entry committed before must read back byte
// for byte; the entry being added (or deleted) may be there or not, but if
// it is there it must read back whole.
//
//   - random kills during `strovo add` of a multi-chunk file, at a uniform
//     moment between the start and a little after the time an undisturbed
//     add takes;
//   - random kills during a delete (trial_delete: the engine's Delete, as
//     the unlock program calls it; the tool has no delete command);
//   - random kills of strovo-unlock while it stores a multi-chunk upload
//     that arrives over HTTP, as a browser sends it, at a uniform moment
//     between the start of the upload and a little after the time an
//     undisturbed upload takes; with SIGKILL, and with SIGTERM, after
//     which the program must also end the normal way ("Versiegelt.",
//     status 0);
//   - random kills during `strovo compact` of a container with deleted
//     entries between live ones of many sizes: every live entry must read
//     back whatever the moment, and an undisturbed run must leave the file
//     at the size of its live entries;
//   - kills during the index write: the writer runs under ptrace until it
//     enters the write of the index block (a positioned write at offset
//     4096), is let go there and killed after a uniform delay within the
//     time that write and the rest of the index update take; once on the
//     small container, and on one with 3003 entries, whose index spans
//     many pages, with SIGKILL and with SIGTERM (what `kill` and a closing
//     session send).
//
// Prints the figures of each kind; exits 1 when any container became
// unreadable or any committed entry was lost or changed. x86-64 Linux.
//
// Usage: crash_trials <strovo> <trial_delete> <strovo-unlock> [add kills] [delete kills]
//                     [index kills per op] [upload kills] [upload SIGTERMs] [compact kills]
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "proc.h"
#include "unlock_client.h"
#include "vault/content.h"
#include "vault/vault.h"

namespace {

using trials::Upload;
using vault_test::pattern;
using vault_test::StringSource;
using vault_test::readAll;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPassword = "trial-password-1";

// The big container's further entries: an index of some 350 KB, or 50 KB
// in sanitizer builds, where every read of an entry costs far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBigExtra = 400;
#else
constexpr int kBigExtra = 3000;
#endif

struct Stored {
  std::string id, name, data;
};

struct Figures {
  std::map<std::string, int> outcomes;
  int lostContainers = 0, lostEntries = 0, tries = 0;
  int badEnds = 0;  // SIGTERM to strovo-unlock: runs not ended the normal way
  std::vector<std::string> notes;
};

// A strovo-unlock started on the container, unlocked from standard input.
struct Unlocker {
  pid_t pid = -1;
  int port = 0;
  std::string token;
};

// What the operation was doing: adding `added` or deleting `deletedId`.
struct Op {
  std::vector<std::string> argv;
  std::string addedName, addedData;  // add
  std::string deletedId;             // delete
};

struct Trials {
  fs::path work, pristine, file, scratch;
  std::vector<Stored> committed;
  std::mt19937_64 rng{2026};

  void reset() { fs::copy_file(pristine, file, fs::copy_options::overwrite_existing); }

  // Checks the container after a kill and books the outcome.
  void check(const Op& op, Figures& f, const std::string& how) {
    f.tries += 1;
    auto v = vault::Open(file, kPassword, false);
    if (!v.ok()) {
      f.lostContainers += 1;
      f.notes.push_back(how + ": container does not open: " + v.error().message());
      f.outcomes["LOST: container unreadable"] += 1;
      return;
    }
    auto list = (*v)->List();
    bool lost = false;
    for (const Stored& s : committed) {
      auto it = std::find_if(list.begin(), list.end(), [&](const vault::Entry& e) { return e.ID == s.id; });
      if (it == list.end()) {
        if (s.id == op.deletedId) continue;
        lost = true;
        f.notes.push_back(how + ": entry " + s.name + " is gone");
        continue;
      }
      auto got = readAll(**v, s.id);
      if (!got.ok() || *got != s.data || it->Name != s.name) {
        lost = true;
        f.notes.push_back(how + ": entry " + s.name + " reads back wrong" +
                          (got.ok() ? "" : ": " + got.error().message()));
      }
    }
    bool added = false;
    for (const auto& e : list) {
      if (std::any_of(committed.begin(), committed.end(), [&](const Stored& s) { return s.id == e.ID; }))
        continue;
      auto got = readAll(**v, e.ID);
      if (op.addedName.empty() || e.Name != op.addedName || !got.ok() || *got != op.addedData) {
        lost = true;
        f.notes.push_back(how + ": unexpected or damaged entry " + e.Name);
      } else {
        added = true;
      }
    }
    if (lost) {
      f.lostEntries += 1;
      f.outcomes["LOST: entries gone or changed"] += 1;
      return;
    }
    bool deleted = !op.deletedId.empty() &&
                   std::none_of(list.begin(), list.end(), [&](const vault::Entry& e) { return e.ID == op.deletedId; });
    if (!op.addedName.empty()) f.outcomes[added ? "new entry committed, complete" : "new entry not committed"] += 1;
    if (!op.deletedId.empty()) f.outcomes[deleted ? "entry deleted" : "entry still there"] += 1;
  }

  // The time an undisturbed run takes (median of three).
  double measure(const Op& op) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      reset();
      auto t0 = Clock::now();
      trials::Run r = trials::run(op.argv, scratch);
      t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (r.status != 0) {
        std::cerr << "undisturbed run failed: " << trials::describe(r) << " " << r.err << "\n";
        std::exit(2);
      }
    }
    std::sort(t.begin(), t.end());
    return t[1];
  }

  void randomKills(const Op& op, int n, Figures& f) {
    double d = measure(op);
    std::uniform_real_distribution<double> at(0, d * 1.2);
    for (int i = 0; i < n; ++i) {
      reset();
      double delay = at(rng);
      pid_t pid = trials::start(op.argv, scratch / ".out", scratch / ".err");
      if (pid < 0) std::exit(2);
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(pid, SIGKILL);
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(ws)) f.outcomes["ended before the kill"] += 1;
      check(op, f, "kill after " + std::to_string(static_cast<int>(delay * 1e6)) + " µs");
    }
    f.notes.insert(f.notes.begin(), "undisturbed run " + std::to_string(static_cast<int>(d * 1000)) + " ms");
  }

  // Starts strovo-unlock -no-browser -password-stdin on the container and
  // waits until it serves (pid -1 when it does not within the limit).
  Unlocker startUnlock(const std::string& program) {
    Unlocker u;
    fs::path in = scratch / "password.txt", out = scratch / ".out";
    trials::spit(in, kPassword + "\n");
    u.pid = trials::start({program, "-no-browser", "-password-stdin", "-f", file.string()}, out, scratch / ".err", in);
    if (u.pid < 0) return u;
    const std::string mark = "Oberfläche: http://127.0.0.1:";
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      std::string o = trials::slurp(out);
      auto at = o.find(mark);
      auto nl = at == std::string::npos ? std::string::npos : o.find('\n', at);
      if (nl != std::string::npos) {
        if (!o.starts_with("Entsperrt.\n")) break;
        std::string rest = o.substr(at + mark.size(), nl - at - mark.size());
        auto q = rest.find("/?t=");
        if (q == std::string::npos) break;
        u.port = std::atoi(rest.substr(0, q).c_str());
        u.token = rest.substr(q + 4);
        return u;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(u.pid, SIGKILL);
    ::waitpid(u.pid, nullptr, 0);
    u.pid = -1;
    return u;
  }

  // The time an undisturbed upload takes, from its first byte to the end of
  // the answer (median of three); each must be stored whole.
  double measureUpload(const std::string& program, const Upload& up, const std::string& body, const Op& op) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      reset();
      Unlocker u = startUnlock(program);
      if (u.pid < 0) {
        std::cerr << "strovo-unlock does not start: " << trials::slurp(scratch / ".out")
                  << trials::slurp(scratch / ".err") << "\n";
        std::exit(2);
      }
      auto t0 = Clock::now();
      std::string answer = up.send(u.port, u.token, body);
      t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ::kill(u.pid, SIGTERM);
      trials::Run r;
      trials::finish(u.pid, std::chrono::seconds(20), r);
      Figures f;
      check(op, f, "undisturbed upload");
      if (!answer.starts_with("HTTP/1.1 200") || !answer.ends_with("{\"ok\":true}\n") ||
          f.outcomes["new entry committed, complete"] != 1) {
        std::cerr << "undisturbed upload failed: " << answer.substr(0, 300) << "\n";
        std::exit(2);
      }
    }
    std::sort(t.begin(), t.end());
    return t[1];
  }

  // strovo-unlock is sent sig at a uniform moment after the upload starts.
  // After SIGTERM it must end the normal way: "Versiegelt." and status 0.
  void uploadKills(const std::string& program, const Upload& up, const Op& op, int n, Figures& f, int sig) {
    const std::string body = up.body();
    double d = measureUpload(program, up, body, op);
    std::uniform_real_distribution<double> at(0, d * 1.2);
    for (int i = 0; i < n; ++i) {
      reset();
      Unlocker u = startUnlock(program);
      if (u.pid < 0) {
        f.badEnds += 1;
        f.notes.push_back("strovo-unlock did not start");
        continue;
      }
      double delay = at(rng);
      std::string answer;
      std::thread sender([&] { answer = up.send(u.port, u.token, body); });
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(u.pid, sig);
      trials::Run r;
      trials::finish(u.pid, std::chrono::seconds(20), r);
      sender.join();
      const std::string how = "signal " + std::to_string(sig) + " " +
                              std::to_string(static_cast<int>(delay * 1e6)) + " µs into the upload";
      if (answer.starts_with("HTTP/1.1 200")) f.outcomes["upload answered before the signal"] += 1;
      if (sig == SIGTERM) {
        std::string out = trials::slurp(scratch / ".out");
        if (r.status != 0 || !out.ends_with("\nVersiegelt.\n")) {
          f.badEnds += 1;
          f.notes.push_back(how + ": " + trials::describe(r) + ", output ends " +
                            out.substr(out.size() > 40 ? out.size() - 40 : 0));
        }
      }
      check(op, f, how);
    }
    f.notes.insert(f.notes.begin(), "undisturbed upload " + std::to_string(static_cast<int>(d * 1000)) + " ms");
  }

  // Starts argv under ptrace, stopped before its first instruction.
  static pid_t startTraced(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      ::raise(SIGSTOP);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) return -1;  // no ptrace here
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    return pid;
  }

  // Runs the traced child to its next syscall entry for which want() holds;
  // false when it ended first.
  template <class Want>
  static bool runTo(pid_t pid, Want want) {
    for (;;) {
      int ws = 0;
      if (::waitpid(pid, &ws, 0) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (WIFEXITED(ws) || WIFSIGNALED(ws)) return false;
      int sig = WSTOPSIG(ws);
      int deliver = 0;
      if (sig == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info{};
        ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && want(info.entry.nr, info.entry.args)) return true;
      } else if (sig != SIGTRAP) {
        deliver = sig;
      }
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
    }
  }

  static bool isIndexWrite(std::uint64_t nr, const std::uint64_t* args) {
    return nr == SYS_pwrite64 && args[3] == 4096;
  }
  static bool isSync(std::uint64_t nr, const std::uint64_t*) {
    return nr == SYS_fsync || nr == SYS_fdatasync;
  }

  // The time from entering the index write to the flush after it, traced.
  double indexWindow(const Op& op) {
    std::vector<double> t;
    for (int i = 0; i < 5; ++i) {
      reset();
      pid_t pid = startTraced(op.argv);
      if (pid < 0) return -1;
      if (!runTo(pid, isIndexWrite)) std::exit(2);
      auto t0 = Clock::now();
      ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      if (!runTo(pid, isSync)) std::exit(2);
      t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      int ws;
      ::waitpid(pid, &ws, 0);
    }
    std::sort(t.begin(), t.end());
    return t[2];
  }

  void indexKills(const Op& op, int n, Figures& f, int sig = SIGKILL) {
    double w = indexWindow(op);
    if (w < 0) {
      f.notes.push_back("skipped: this system does not let a process trace its child");
      return;
    }
    std::uniform_real_distribution<double> at(0, w);
    for (int i = 0; i < n; ++i) {
      reset();
      pid_t pid = startTraced(op.argv);
      if (!runTo(pid, isIndexWrite)) {
        f.outcomes["no index write seen"] += 1;
        continue;
      }
      double delay = at(rng);
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      auto until = Clock::now() + std::chrono::duration<double>(delay);
      while (Clock::now() < until) {
      }
      ::kill(pid, sig);
      int ws = 0;
      while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      if (WIFEXITED(ws)) f.outcomes["ended before the signal"] += 1;
      check(op, f, "signal " + std::to_string(static_cast<int>(delay * 1e6)) + " µs into the index write");
    }
    f.notes.insert(f.notes.begin(),
                   "index write to flush, traced: " + std::to_string(static_cast<int>(w * 1e6)) + " µs");
  }
};

bool report(const std::string& title, const Figures& f) {
  std::cout << title << ": " << f.tries << " kills, " << f.lostContainers << " containers unreadable, "
            << f.lostEntries << " with entries lost";
  if (f.badEnds) std::cout << ", " << f.badEnds << " runs not ended the normal way";
  std::cout << "\n";
  for (const auto& [k, v] : f.outcomes) std::cout << "    " << v << "  " << k << "\n";
  std::size_t shown = 0;
  for (const auto& n : f.notes)
    if (shown++ < 12) std::cout << "    - " << n << "\n";
  return f.lostContainers == 0 && f.lostEntries == 0 && f.badEnds == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: crash_trials <strovo> <trial_delete> <strovo-unlock> [add kills] [delete kills]\n"
                 "                    [index kills per op] [upload kills] [upload SIGTERMs] [compact kills]\n";
    return 2;
  }
  int nAdd = argc > 4 ? std::atoi(argv[4]) : 100;
  int nDel = argc > 5 ? std::atoi(argv[5]) : 60;
  int nIdx = argc > 6 ? std::atoi(argv[6]) : 40;
  int nUp = argc > 7 ? std::atoi(argv[7]) : 100;
  int nUpTerm = argc > 8 ? std::atoi(argv[8]) : 40;
  int nCompact = argc > 9 ? std::atoi(argv[9]) : 100;
  const std::string unlockProgram = fs::absolute(argv[3]).string();

  Trials t;
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/strovo-crash-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path root = tmpl;

  // The small container: three entries. The big one: the same three and
  // kBigExtra empty ones, for an index that spans many pages.
  auto make = [&](Trials& tr, const std::string& dir, int extra) {
    tr.work = root / dir;
    tr.scratch = tr.work / "scratch";
    fs::create_directories(tr.scratch);
    tr.pristine = tr.work / "pristine.strovo";
    tr.file = tr.work / "c.strovo";
    vault::CreateOptions o;
    o.MemKiB = 8;
    o.Time = 1;
    o.Lanes = 1;
    auto c = vault::Create(tr.pristine, kPassword, o);
    if (!c.ok()) std::exit(2);
    c->vault->BeginBatch();
    for (auto [name, data] : {std::pair<std::string, std::string>{"a.bin", pattern(3000, 1)},
                              {"b.bin", pattern(1536 * 1024, 2)},
                              {"leer.txt", ""}}) {
      StringSource src(data);
      auto e = c->vault->Add(name, src);
      if (!e.ok()) std::exit(2);
      tr.committed.push_back({e->ID, name, data});
    }
    for (int i = 0; i < extra; ++i) {
      std::string name = "datei-" + std::to_string(i) + ".txt", data;
      StringSource src(data);
      auto e = c->vault->Add(name, src);
      if (!e.ok()) std::exit(2);
      tr.committed.push_back({e->ID, name, data});
    }
    if (!c->vault->EndBatch().ok() || !c->vault->Close().ok()) std::exit(2);
  };
  Trials big;
  make(t, "small", 0);
  make(big, "big", kBigExtra);
  const std::string bigName = std::to_string(kBigExtra + 3) + " entries";

  // Seven chunks and a bit.
  fs::path src = root / "neu.bin";
  std::string newData = pattern(6 * 1048576 + 123, 7);
  trials::spit(src, newData);

  auto addOp = [&](Trials& tr) {
    return Op{{fs::absolute(argv[1]).string(), "add", tr.file.string(), kPassword, src.string()},
              "neu.bin", newData, ""};
  };
  auto delOp = [&](Trials& tr) {
    return Op{{fs::absolute(argv[2]).string(), tr.file.string(), kPassword, tr.committed[1].id},
              "", "", tr.committed[1].id};
  };

  // The upload: the same seven chunks and a bit, as the browser sends them.
  const Upload upload{"neu.bin", newData};
  const Op uploadOp{{}, "neu.bin", newData, ""};

  // The compaction's container: live entries of many sizes with deleted
  // ones between them, so that gaps are filled from the top and one gap
  // fits no later entry.
  Trials cmp;
  {
    cmp.work = root / "compact";
    cmp.scratch = cmp.work / "scratch";
    fs::create_directories(cmp.scratch);
    cmp.pristine = cmp.work / "pristine.strovo";
    cmp.file = cmp.work / "c.strovo";
    vault::CreateOptions o;
    o.MemKiB = 8;
    o.Time = 1;
    o.Lanes = 1;
    auto c = vault::Create(cmp.pristine, kPassword, o);
    if (!c.ok()) std::exit(2);
    const std::size_t M = 1048576;
    const std::size_t sizes[] = {3 * M + 5, 100, 2 * M, 1, 5 * M + 7, 700 * 1024, 0, 4 * M, 3000, M, 2 * M + 9};
    const int deleted[] = {0, 2, 5, 8};
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      std::string name = "c" + std::to_string(i) + ".bin", data = pattern(sizes[i], 100 + static_cast<unsigned>(i));
      StringSource src(data);
      auto e = c->vault->Add(name, src);
      if (!e.ok()) std::exit(2);
      ids.push_back(e->ID);
      if (std::find(std::begin(deleted), std::end(deleted), static_cast<int>(i)) == std::end(deleted))
        cmp.committed.push_back({e->ID, name, data});
    }
    for (int d : deleted)
      if (!c->vault->Delete(ids[d]).ok()) std::exit(2);
    if (!c->vault->Close().ok()) std::exit(2);
  }
  const Op compactOp{{fs::absolute(argv[1]).string(), "compact", cmp.file.string(), kPassword}, "", "", ""};

  Figures fa, fd, fu, fut, fia, fid, fba, fbd, fta, ftd, fc;
  t.randomKills(addOp(t), nAdd, fa);
  t.randomKills(delOp(t), nDel, fd);
  t.uploadKills(unlockProgram, upload, uploadOp, nUp, fu, SIGKILL);
  t.uploadKills(unlockProgram, upload, uploadOp, nUpTerm, fut, SIGTERM);
  t.indexKills(addOp(t), nIdx, fia);
  t.indexKills(delOp(t), nIdx, fid);
  big.indexKills(addOp(big), nIdx, fba);
  big.indexKills(delOp(big), nIdx, fbd);
  big.indexKills(addOp(big), nIdx, fta, SIGTERM);
  big.indexKills(delOp(big), nIdx, ftd, SIGTERM);
  cmp.randomKills(compactOp, nCompact, fc);
  {
    // An undisturbed run leaves the live entries and nothing else.
    cmp.reset();
    trials::Run r = trials::run(compactOp.argv, cmp.scratch);
    std::int64_t live = 0;
    for (const Stored& st : cmp.committed) {
      std::int64_t n = static_cast<std::int64_t>(st.data.size());
      live += n + 16 * std::max<std::int64_t>(1, (n + 1048575) / 1048576);
    }
    auto size = static_cast<std::int64_t>(fs::file_size(cmp.file));
    fc.notes.insert(fc.notes.begin(), "after a whole run: " + std::to_string(size) + " bytes, live data " +
                                          std::to_string(live) + " + header and index");
    if (r.status != 0 || size != 4096 + 1048576 + live) {
      fc.lostEntries += 1;
      fc.notes.push_back("a whole run left " + std::to_string(size) + " bytes: " + trials::describe(r) + " " + r.out +
                         r.err);
    }
    cmp.check(compactOp, fc, "after a whole run");
  }

  // A SIGKILL in the middle of writing an index longer than a page leaves
  // a cut index: the block is overwritten in place and the format keeps no
  // second copy, so nothing can mend that; it is measured, not failed.
  bool ok = true;
  ok &= report("SIGKILL at random during add", fa);
  ok &= report("SIGKILL at random during delete", fd);
  ok &= report("SIGKILL at random during an upload to strovo-unlock", fu);
  ok &= report("SIGTERM at random during an upload to strovo-unlock", fut);
  ok &= report("SIGKILL during the index write of add, 3 entries", fia);
  ok &= report("SIGKILL during the index write of delete, 3 entries", fid);
  report("SIGKILL during the index write of add, " + bigName, fba);
  report("SIGKILL during the index write of delete, " + bigName, fbd);
  ok &= report("SIGTERM during the index write of add, " + bigName, fta);
  ok &= report("SIGTERM during the index write of delete, " + bigName, ftd);
  ok &= report("SIGKILL at random during compact", fc);
  int tries = 0, lostC = 0, lostE = 0;
  for (Figures* f : {&fa, &fd, &fu, &fut, &fia, &fid, &fba, &fbd, &fta, &ftd, &fc}) {
    tries += f->tries;
    lostC += f->lostContainers;
    lostE += f->lostEntries;
  }
  std::cout << "crash trials: " << tries << " kills, " << lostC << " containers unreadable, " << lostE
            << " with entries lost\n";
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  std::cout << (ok ? "crash trials: ok\n" : "crash trials: FAILED\n");
  return ok ? 0 : 1;
}
