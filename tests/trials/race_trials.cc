// Race trials: two programs meet one container, many rounds each, started
// at the same moment:
//
//   - two `strovo add` runs;
//   - `strovo add` and strovo-unlock starting together, then an upload to
//     the unlock program while the add may still run;
//   - two strovo-unlock runs started together;
//   - `strovo passwd` and a `strovo list` with a wrong password.
//
// After every round the container must open and every entry read back
// whole; every change that was reported as done must be in it; a program
// that was refused must have said so in its one line and changed nothing.
//
// And kills of `strovo pack` onto an existing container, at a uniform moment
// within the time an undisturbed pack takes: afterwards the path holds the
// old container as it was or the complete new one (whose recovery key was
// printed), never anything else; a run to the end leaves no temporary file.
//
// Prints the outcomes of each kind; exits 1 on any loss. x86-64 Linux.
//
// Usage: race_trials <strovo> <strovo-unlock> [rounds per pairing] [pack kills]
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "proc.h"
#include "unlock_client.h"
#include "vault/content.h"
#include "vault/vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vault_test::pattern;
using vault_test::readAll;

const std::string kBusyLine =
    "Fehler: strovo: Container ist gerade in einem anderen Programm ge\u00f6ffnet \u2014 nichts ge\u00e4ndert\n";
const std::string kAlreadyOpen = "Dieser Stick ist bereits in einem anderen Fenster ge\u00f6ffnet.";

struct Figures {
  std::map<std::string, int> outcomes;
  std::vector<std::string> faults;
  void fault(const std::string& s) { faults.push_back(s); }
};

// A child started now, with its own output files.
struct Child {
  pid_t pid = -1;
  fs::path out, err;
  trials::Run r;
  void start(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
             const fs::path& in = "/dev/null") {
    out = dir / (tag + ".out");
    err = dir / (tag + ".err");
    pid = trials::start(args, out, err, in);
  }
  trials::Run& finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    trials::finish(pid, limit, r);
    r.out = trials::slurp(out);
    r.err = trials::slurp(err);
    return r;
  }
};

// A strovo-unlock that serves: its port and token.
struct Serving {
  int port = 0;
  std::string token;
};

// Reads "Oberfläche: http://127.0.0.1:PORT/?t=TOKEN" from an output text.
bool parseAddress(const std::string& o, Serving& s) {
  const std::string mark = "Oberfl\u00e4che: http://127.0.0.1:";
  auto at = o.find(mark);
  if (at == std::string::npos) return false;
  auto nl = o.find('\n', at);
  if (nl == std::string::npos) return false;
  std::string rest = o.substr(at + mark.size(), nl - at - mark.size());
  auto q = rest.find("/?t=");
  if (q == std::string::npos) return false;
  s.port = std::atoi(rest.substr(0, q).c_str());
  s.token = rest.substr(q + 4);
  return true;
}

struct Race {
  fs::path dir, file, scratch;
  std::string strovo, unlock;
  std::string password = "race-password-1";
  std::map<std::string, std::string> expected;  // name -> content of every entry reported stored
  int seq = 0;

  void fresh() {
    std::error_code ec;
    fs::remove(file, ec);
    auto c = vault::Create(file, password, vault_test::smallOpts());
    if (!c.ok() || !c->vault->Close().ok()) {
      std::cerr << "cannot create the container\n";
      std::exit(2);
    }
    expected.clear();
  }

  fs::path newFile(const std::string& name, std::size_t size) {
    fs::path p = scratch / name;
    trials::spit(p, pattern(size, static_cast<unsigned>(++seq)));
    return p;
  }

  // The container opens with the password, holds exactly the expected
  // entries (by name), and each reads back whole.
  void verify(Figures& f, const std::string& round) {
    auto v = vault::Open(file, password, false);
    if (!v.ok()) {
      f.fault(round + ": container does not open: " + v.error().message());
      return;
    }
    std::map<std::string, int> seen;
    for (const auto& e : (*v)->List()) {
      seen[e.Name] += 1;
      auto got = readAll(**v, e.ID);
      if (!got.ok()) {
        f.fault(round + ": entry " + e.Name + " does not read: " + got.error().message());
        continue;
      }
      auto it = expected.find(e.Name);
      if (it == expected.end()) {
        f.fault(round + ": entry " + e.Name + " was never reported stored");
      } else if (*got != it->second) {
        f.fault(round + ": entry " + e.Name + " reads back different bytes");
      }
    }
    for (const auto& [name, data] : expected)
      if (seen[name] != 1) f.fault(round + ": entry " + name + " present " + std::to_string(seen[name]) + " times");
  }

  // An add that ended: stored (then it said so) or refused with the one
  // line (then nothing changed). Books what it did.
  bool bookAdd(const trials::Run& r, const fs::path& src, Figures& f, const std::string& round) {
    const std::string name = src.filename().string();
    if (r.status == 0 && r.out.starts_with("+ " + name)) {
      expected[name] = trials::slurp(src);
      return true;
    }
    if (r.status == 1 && r.err == kBusyLine && r.out.empty()) return false;
    f.fault(round + ": add " + name + " ended oddly: " + trials::describe(r) + " " + r.out + r.err);
    return false;
  }

  // Two `strovo add` runs at once.
  void addAdd(int rounds, Figures& f) {
    fresh();
    for (int i = 0; i < rounds; ++i) {
      std::string round = "add/add round " + std::to_string(i);
      fs::path a = newFile("a" + std::to_string(i) + ".bin", 2 * 1048576 + 7);
      fs::path b = newFile("b" + std::to_string(i) + ".bin", 1048576 + 3);
      Child ca, cb;
      ca.start({strovo, "add", file.string(), password, a.string()}, scratch, "a");
      cb.start({strovo, "add", file.string(), password, b.string()}, scratch, "b");
      bool sa = bookAdd(ca.finish(), a, f, round);
      bool sb = bookAdd(cb.finish(), b, f, round);
      f.outcomes[sa && sb ? "both stored" : sa || sb ? "one stored, the other refused" : "both refused"] += 1;
      verify(f, round);
    }
  }

  // Waits until a strovo-unlock serves or says the stick is open elsewhere.
  // 1: serves (s filled), 0: refused with that message, -1: neither.
  int awaitUnlock(Child& c, Serving& s) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      if (parseAddress(trials::slurp(c.out), s)) return 1;
      std::string e = trials::slurp(c.err);
      if (e.find("Fehler: " + kAlreadyOpen) != std::string::npos &&
          e.find("Fenster schlie\u00dft in 20 Sekunden.") != std::string::npos)
        return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }

  // Uploads one file to a serving strovo-unlock; true when it said stored.
  bool upload(const Serving& s, const std::string& name, const std::string& data) {
    trials::Upload up{name, data};
    std::string answer = up.send(s.port, s.token, up.body());
    return answer.starts_with("HTTP/1.1 200") && answer.ends_with("{\"ok\":true}\n");
  }

  // Seals and waits for the program to end with "Versiegelt.".
  bool seal(Child& c, const Serving& s) {
    std::string answer = trials::post(s.port, s.token, "/api/lock", "application/json", "{}");
    trials::Run& r = c.finish(std::chrono::seconds(20));
    return answer.starts_with("HTTP/1.1 200") && r.status == 0 && r.out.ends_with("Versiegelt.\n");
  }

  fs::path passwordFile() {
    fs::path in = scratch / "password.txt";
    trials::spit(in, password + "\n");
    return in;
  }

  // strovo add and strovo-unlock started together, an upload while the add
  // may still run.
  void addUnlock(int rounds, Figures& f) {
    fresh();
    fs::path in = passwordFile();
    for (int i = 0; i < rounds; ++i) {
      std::string round = "add/unlock round " + std::to_string(i);
      fs::path a = newFile("t" + std::to_string(i) + ".bin", 1048576 + 11);
      Child u, ad;
      u.start({unlock, "-no-browser", "-password-stdin", "-f", file.string()}, scratch, "u", in);
      ad.start({strovo, "add", file.string(), password, a.string()}, scratch, "add");
      Serving s;
      int st = awaitUnlock(u, s);
      std::string upName = "u" + std::to_string(i) + ".bin", upData = pattern(1048576 + 5, 1000 + i);
      if (st == 1) {
        bool stored = upload(s, upName, upData);
        bool added = bookAdd(ad.finish(), a, f, round);
        if (stored) expected[upName] = upData;
        else f.fault(round + ": the upload was refused");
        if (!seal(u, s)) f.fault(round + ": strovo-unlock did not end with Versiegelt.");
        f.outcomes[added ? "add first, then the unlock program served" : "unlock program served, add refused"] += 1;
      } else if (st == 0) {
        ::kill(u.pid, SIGKILL);
        u.finish();
        bool added = bookAdd(ad.finish(), a, f, round);
        if (!added) f.fault(round + ": both refused");
        f.outcomes["add stored, unlock program told the stick is open elsewhere"] += 1;
      } else {
        ::kill(u.pid, SIGKILL);
        u.finish();
        ad.finish();
        f.fault(round + ": strovo-unlock neither served nor refused: " + u.r.out + u.r.err);
      }
      verify(f, round);
    }
  }

  // Two strovo-unlock runs started together: one serves, the other says the
  // stick is open in another window.
  void unlockUnlock(int rounds, Figures& f) {
    fresh();
    fs::path in = passwordFile();
    for (int i = 0; i < rounds; ++i) {
      std::string round = "unlock/unlock round " + std::to_string(i);
      Child c[2];
      c[0].start({unlock, "-no-browser", "-password-stdin", "-f", file.string()}, scratch, "u0", in);
      c[1].start({unlock, "-no-browser", "-password-stdin", "-f", file.string()}, scratch, "u1", in);
      Serving s[2];
      int st[2] = {awaitUnlock(c[0], s[0]), awaitUnlock(c[1], s[1])};
      if (st[0] + st[1] != 1 || st[0] < 0 || st[1] < 0) {
        f.fault(round + ": expected one serving and one refused, got " + std::to_string(st[0]) + " and " +
                std::to_string(st[1]));
        for (Child& ch : c) {
          ::kill(ch.pid, SIGKILL);
          ch.finish();
        }
        verify(f, round);
        continue;
      }
      int w = st[0] == 1 ? 0 : 1;
      ::kill(c[1 - w].pid, SIGKILL);  // it would wait 20 seconds to close
      c[1 - w].finish();
      std::string name = "w" + std::to_string(i) + ".bin", data = pattern(600000, 2000 + i);
      if (upload(s[w], name, data)) expected[name] = data;
      else f.fault(round + ": the upload was refused");
      if (!seal(c[w], s[w])) f.fault(round + ": strovo-unlock did not end with Versiegelt.");
      f.outcomes["one served, the other told the stick is open elsewhere"] += 1;
      verify(f, round);
    }
  }

  // strovo passwd and a wrong attempt at once.
  void passwdWrong(int rounds, Figures& f) {
    fresh();
    for (int i = 0; i < rounds; ++i) {
      std::string round = "passwd/wrong round " + std::to_string(i);
      std::string next = "race-password-" + std::to_string(i + 2);
      Child p, w;
      p.start({strovo, "passwd", file.string(), password, next}, scratch, "p");
      w.start({strovo, "list", file.string(), "not-the-password"}, scratch, "w");
      trials::Run& rp = p.finish();
      trials::Run& rw = w.finish();
      bool changed = rp.status == 0 && rp.out.starts_with("Passwort gewechselt.");
      if (!changed && !(rp.status == 1 && rp.err == kBusyLine))
        f.fault(round + ": passwd ended oddly: " + trials::describe(rp) + " " + rp.out + rp.err);
      bool counted = rw.status == 1 && rw.err == "Fehler: strovo: falsches Passwort oder Recovery-Key\n";
      if (!counted && !(rw.status == 1 && rw.err == kBusyLine))
        f.fault(round + ": the wrong attempt ended oddly: " + trials::describe(rw) + " " + rw.err);
      const std::string old = password;
      if (changed) password = next;
      // The password that was reported in force opens; the other does not.
      auto stale = vault::Open(file, changed ? old : next, false);
      if (stale.ok()) f.fault(round + ": the password that is no longer in force still opens");
      f.outcomes[std::string(changed ? "password changed" : "passwd refused") +
                 (counted ? ", wrong attempt counted" : ", wrong attempt refused")] += 1;
      verify(f, round);  // also puts the counter back to 0
    }
  }
};

// Kills of `strovo pack` onto an existing container.
struct PackKills {
  fs::path dir, file, tree, scratch;
  std::string strovo;
  std::string oldPassword = "alt-passwort-1", newPassword = "neu-passwort-2";
  std::map<std::string, std::string> oldEntries, newEntries;
  fs::path pristine;
  std::mt19937_64 rng{14};

  void setUp() {
    fs::create_directories(tree / "unter");
    for (int i = 0; i < 120; ++i) {
      std::string name = (i % 3 ? "" : "unter/") + std::string("f") + std::to_string(i) + ".bin";
      std::string data = pattern(static_cast<std::size_t>(i * 997 % 40000), 300 + i);
      trials::spit(tree / name, data);
      newEntries[name] = data;
    }
    std::string big = pattern(3 * 1048576 + 1, 999);
    trials::spit(tree / "gross.bin", big);
    newEntries["gross.bin"] = big;

    pristine = dir / "pristine.strovo";
    auto c = vault::Create(pristine, oldPassword, vault_test::smallOpts());
    if (!c.ok()) std::exit(2);
    for (int i = 0; i < 3; ++i) {
      std::string name = "alt" + std::to_string(i) + ".txt", data = pattern(5000 + i, 50 + i);
      vault_test::StringSource src(data);
      if (!c->vault->Add(name, src).ok()) std::exit(2);
      oldEntries[name] = data;
    }
    if (!c->vault->Close().ok()) std::exit(2);
  }

  std::vector<std::string> argv() const { return {strovo, "pack", tree.string(), file.string(), newPassword}; }

  // Which container the path holds: "old", "new", or a fault text.
  std::string classify() {
    for (auto [pw, want, label] : {std::tuple{oldPassword, &oldEntries, "old"}, {newPassword, &newEntries, "new"}}) {
      auto v = vault::Open(file, pw, false);
      if (!v.ok()) continue;
      std::map<std::string, std::string> got;
      for (const auto& e : (*v)->List()) {
        auto data = readAll(**v, e.ID);
        if (!data.ok()) return std::string("a ") + label + " container with an unreadable entry " + e.Name;
        got[e.Name] = *data;
      }
      if (got != *want) return std::string("a ") + label + " container with other entries (" +
                               std::to_string(got.size()) + ")";
      return label;
    }
    return "no container that opens";
  }

  std::vector<fs::path> temporaries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (vault::IsTemporaryOf(e.path(), file)) out.push_back(e.path());
    return out;
  }

  void run(int kills, Figures& f) {
    setUp();
    // An undisturbed run, for the time it takes and what it prints.
    fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
    auto t0 = Clock::now();
    trials::Run r = trials::run(argv(), scratch);
    double d = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0 || classify() != "new") {
      std::cerr << "undisturbed pack failed: " << trials::describe(r) << " " << r.err << "\n";
      std::exit(2);
    }
    f.outcomes["undisturbed run " + std::to_string(static_cast<int>(d * 1000)) + " ms"] += 0;
    std::uniform_real_distribution<double> at(0, d * 1.1);
    for (int i = 0; i < kills; ++i) {
      fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
      double delay = at(rng);
      Child c;
      c.start(argv(), scratch, "pack");
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      ::kill(c.pid, SIGKILL);
      trials::Run& k = c.finish();
      std::string what = classify();
      std::string how = "kill after " + std::to_string(static_cast<int>(delay * 1000)) + " ms";
      bool keyPrinted = k.out.find("Recovery-Key: ") != std::string::npos;
      bool plusPrinted = k.out.find("+ ") != std::string::npos;
      if (what == "new") {
        if (!keyPrinted) f.fault(how + ": the new container is in place but its recovery key was never printed");
        f.outcomes["new container complete, key printed"] += 1;
      } else if (what == "old") {
        f.outcomes[plusPrinted ? "old container intact (killed between the output and the rename)"
                               : "old container intact, nothing printed"] += 1;
      } else {
        f.fault(how + ": " + what);
      }
      if (temporaries().size() > 1) f.fault(how + ": temporary files of earlier runs were not removed");
    }
    // The next run goes to its end: no temporary file is left.
    fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
    trials::Run last = trials::run(argv(), scratch);
    if (last.status != 0 || classify() != "new") f.fault("the run after the kills did not pack");
    if (!temporaries().empty()) f.fault("a temporary file is left after a complete run");
  }
};

bool report(const std::string& title, const Figures& f) {
  std::cout << title << ":\n";
  for (const auto& [k, n] : f.outcomes) std::cout << "  " << n << "  " << k << "\n";
  for (const auto& s : f.faults) std::cout << "  FAULT: " << s << "\n";
  return f.faults.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: race_trials <strovo> <strovo-unlock> [rounds per pairing] [pack kills]\n";
    return 2;
  }
  int rounds = argc > 3 ? std::atoi(argv[3]) : 100;
  int packKills = argc > 4 ? std::atoi(argv[4]) : 60;

  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/strovo-race-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path root = tmpl;

  Race race;
  race.dir = root / "race";
  race.scratch = race.dir / "scratch";
  fs::create_directories(race.scratch);
  race.file = race.dir / "c.strovo";
  race.strovo = fs::absolute(argv[1]).string();
  race.unlock = fs::absolute(argv[2]).string();

  PackKills pk;
  pk.dir = root / "pack";
  pk.scratch = pk.dir / "scratch";
  pk.tree = root / "baum";
  fs::create_directories(pk.scratch);
  pk.file = pk.dir / "c.strovo";
  pk.strovo = race.strovo;

  Figures fAdd, fUnlockAdd, fUnlock, fPasswd, fPack;
  race.addAdd(rounds, fAdd);
  race.addUnlock(rounds, fUnlockAdd);
  race.unlockUnlock(rounds, fUnlock);
  race.passwdWrong(rounds, fPasswd);
  pk.run(packKills, fPack);

  bool ok = true;
  ok &= report("two strovo add at once", fAdd);
  ok &= report("strovo add and strovo-unlock (with an upload) at once", fUnlockAdd);
  ok &= report("two strovo-unlock at once", fUnlock);
  ok &= report("strovo passwd and a wrong attempt at once", fPasswd);
  ok &= report("SIGKILL at random during pack onto an existing container", fPack);
  std::error_code ec;
  fs::remove_all(root, ec);
  std::cout << (ok ? "race trials: ok\n" : "race trials: FAILED\n");
  return ok ? 0 : 1;
}
