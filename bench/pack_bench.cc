// pack and unpack next to tar and age on the same trees, in one run:
//   A: 5,000 files of 1 KiB in 50 folders      B: 20 files of 50 MiB
// pack and unpack do the tool's own work (the same functions the commands
// call) on containers made with tiny Argon2 parameters, so the key
// derivation does not count; everything else, the final flush of pack
// included, does. tar and age run as `tar cf - DIR | age -r KEY > out` and
// `age -d -i KEYFILE out | tar xf -`. Runs of both sides alternate; each
// figure is the best of RUNS (default 5) wall-clock times.
//
// These figures are in-process, with memory that earlier rounds already
// touched, for profiling; the figures users meet are those of whole, fresh
// processes: bench/whole.sh.
//
//   bench_pack [WORK_DIR]      (needs tar, age and age-keygen on the PATH)
//
// TREES=A (or B) runs one tree only; ONLY_PACK=N packs tree A N times and
// does nothing else, for a profiler.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "strovo/commands.h"
#include "vault/vault.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

FILE* out = stderr;  // results; standard output takes the tool's per-file lines

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_pack: %s\n", msg.c_str());
  std::exit(1);
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void writeRandom(const fs::path& p, std::size_t n, std::mt19937_64& rng) {
  std::vector<char> buf(std::min<std::size_t>(n, 1 << 20));
  std::ofstream f(p, std::ios::binary);
  for (std::size_t done = 0; done < n;) {
    std::size_t k = std::min(buf.size(), n - done);
    for (std::size_t i = 0; i < k; i += 8) {
      std::uint64_t x = rng();
      std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, k - i));
    }
    f.write(buf.data(), static_cast<std::streamsize>(k));
    done += k;
  }
  if (!f) die("cannot write " + p.string());
}

double timed(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = std::getenv("RUNS") ? std::max(1, std::atoi(std::getenv("RUNS"))) : 5;
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("strovo-bench-pack." + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  int keep = dup(1);
  if (keep < 0 || !std::freopen("/dev/null", "w", stdout)) die("cannot redirect standard output");
  out = fdopen(keep, "w");

  const std::string trees = std::getenv("TREES") ? std::getenv("TREES") : "AB";
  std::mt19937_64 rng(42);
  for (int d = 0; d < 50; ++d) {
    fs::path dir = work / "A" / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) writeRandom(dir / ("f" + std::to_string(f) + ".bin"), 1024, rng);
  }
  fs::create_directories(work / "B");
  for (int f = 0; f < 20 && trees.find('B') != std::string::npos; ++f) writeRandom(work / "B" / ("f" + std::to_string(f) + ".bin"), 50u << 20, rng);
  run("age-keygen -o " + q(work / "key.txt") + " 2>/dev/null");
  std::string recipient;
  {
    FILE* p = popen(("age-keygen -y " + q(work / "key.txt")).c_str(), "r");
    char line[256] = {};
    if (!p || !std::fgets(line, sizeof line, p)) die("age-keygen -y");
    pclose(p);
    recipient = line;
    while (!recipient.empty() && (recipient.back() == '\n' || recipient.back() == '\r')) recipient.pop_back();
  }

  vault::CreateOptions tiny;
  tiny.MemKiB = 64;
  tiny.Time = 1;
  tiny.Lanes = 1;
  const std::string pw = "bench-passwort";

  // ONLY_PACK=N: pack tree A N times and nothing else, for a profiler.
  if (const char* only = std::getenv("ONLY_PACK")) {
    for (int r = 0; r < std::atoi(only); ++r) {
      const fs::path cont = work / "A.strovo";
      fs::remove(cont);
      auto c = vault::Create(cont, pw, tiny);
      if (!c) die(c.error().message());
      strovo::PackTotals totals;
      if (auto st = strovo::PackInto(*c->vault, work / "A", cont, totals); !st) die(st.error().message());
      if (auto st = c->vault->Close(); !st) die(st.error().message());
    }
    if (argc <= 1) fs::remove_all(work);
    return 0;
  }

  std::fprintf(out, "best of %d runs, wall clock, seconds\n", runs);
  std::fprintf(out, "%-5s %-7s %9s %9s %7s\n", "tree", "dir", "strovo", "tar+age", "ratio");
  for (const char* t : {"A", "B"}) {
    if (trees.find(t) == std::string::npos) continue;
    const fs::path tree = work / t;
    const fs::path cont = work / (std::string(t) + ".strovo");
    const fs::path ageOut = work / (std::string(t) + ".age");
    const fs::path outS = work / "out-s", outA = work / "out-a";
    double bp = 1e30, ba = 1e30, bas = 1e30, bu = 1e30, bd = 1e30;
    for (int r = 0; r < runs; ++r) {
      fs::remove(cont);
      run("sync");
      bp = std::min(bp, timed([&] {
        auto c = vault::Create(cont, pw, tiny);
        if (!c) die(c.error().message());
        strovo::PackTotals totals;
        if (auto st = strovo::PackInto(*c->vault, tree, cont, totals); !st) die(st.error().message());
        if (auto st = c->vault->Close(); !st) die(st.error().message());
      }));
      fs::remove(ageOut);
      run("sync");
      ba = std::min(ba, timed([&] { run("cd " + q(work) + " && tar cf - " + t + " | age -r " + recipient + " > " + q(ageOut)); }));
      fs::remove(ageOut);
      run("sync");
      bas = std::min(bas, timed([&] {
        run("cd " + q(work) + " && tar cf - " + t + " | age -r " + recipient + " > " + q(ageOut) + " && sync " + q(ageOut));
      }));

      fs::remove_all(outS);
      run("sync");
      bu = std::min(bu, timed([&] {
        auto v = vault::Open(cont, pw, false);
        if (!v) die(v.error().message());
        if (auto st = strovo::UnpackTo(**v, cont, outS); !st) die(st.error().message());
        (void)(*v)->Close();
      }));
      fs::remove_all(outA);
      fs::create_directories(outA);
      run("sync");
      bd = std::min(bd, timed([&] { run("age -d -i " + q(work / "key.txt") + " " + q(ageOut) + " | tar xf - -C " + q(outA)); }));
    }
    // Both give back the same files.
    run("diff -r " + q(tree) + " " + q(outS) + " > /dev/null");
    run("diff -r " + q(tree) + " " + q(outA / t) + " > /dev/null");
    std::fprintf(out, "%-5s %-7s %9.3f %9.3f %6.2fx   (tar+age with its output flushed as pack does: %.3f s, %.2fx)\n", t,
                 "pack", bp, ba, bp / ba, bas, bp / bas);
    std::fprintf(out, "%-5s %-7s %9.3f %9.3f %6.2fx\n", t, "unpack", bu, bd, bu / bd);
    fs::remove_all(outS);
    fs::remove_all(outA);
  }
  std::fprintf(out, "target: ratio <= 1.5; pack includes its flush to stable storage, tar+age does not\n");
  std::fflush(out);
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
