// Adding and reading back one large file, next to cp (with and without a
// flush of the copy) and a plain sequential read of the same file, in the
// same run. The key derivation runs with tiny parameters so that it does not
// count. Also reports the peak resident memory of this process while adding
// and while reading, above the baseline before the operation.
//
// These figures are in-process, with memory that earlier rounds already
// touched, for profiling; the figures users meet are those of whole, fresh
// processes: bench/whole.sh.
//
//   bench_engine [SIZE_MIB] [WORK_DIR]     (defaults: 1024, a fresh /tmp folder)
//
// Each figure is the best of three runs; the source file sits in the page
// cache for every run of both sides.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vault/vault.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_engine: %s\n", msg.c_str());
  std::exit(1);
}

// A /proc/self/status field in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double best(int runs, const std::function<void()>& prep, const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    prep();
    b = std::min(b, seconds(f));
  }
  return b;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

void dropCopy(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  run("sync");
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  if (mib <= 0) die("size in MiB must be positive");
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("strovo-bench-engine." + std::to_string(getpid()));
  fs::create_directories(work);
  const fs::path src = work / "source.bin";
  const fs::path copy = work / "copy.bin";
  const fs::path cont = work / "bench.strovo";
  const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;

  {  // incompressible content, written once
    std::vector<std::uint8_t> buf(1 << 20);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::FILE* f = std::fopen(src.c_str(), "wb");
    if (!f) die("cannot write " + src.string());
    for (long i = 0; i < mib; ++i) {
      for (std::size_t j = 0; j < buf.size(); j += 8) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        std::memcpy(&buf[j], &x, 8);
      }
      if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) die("short write");
    }
    std::fclose(f);
  }
  run("cat '" + src.string() + "' > /dev/null");  // into the page cache

  const int runs = 3;
  const double tCp = best(runs, [&] { dropCopy(copy); }, [&] { run("cp '" + src.string() + "' '" + copy.string() + "'"); });
  const double tCpSync = best(runs, [&] { dropCopy(copy); },
                              [&] { run("cp '" + src.string() + "' '" + copy.string() + "' && sync '" + copy.string() + "'"); });
  dropCopy(copy);
  const double tRead = best(runs, [] {}, [&] {
    int fd = ::open(src.c_str(), O_RDONLY);
    if (fd < 0) die("open source");
    std::vector<char> buf(1 << 20);
    std::uint64_t n = 0;
    for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) n += static_cast<std::uint64_t>(r);
    ::close(fd);
    if (n != bytes) die("short plain read");
  });

  vault::CreateOptions opts;
  opts.MemKiB = 64;
  opts.Time = 1;
  opts.Lanes = 1;
  long addPeak = 0, readPeak = 0;
  std::string id;
  const double tAdd = best(runs, [&] { dropCopy(cont); }, [&] {
    auto c = vault::Create(cont, "bench-passwort", opts);
    if (!c) die(c.error().message());
    auto s = vault::OpenFileSource(src);
    if (!s) die(s.error().message());
    const long base = statusKiB("VmRSS");
    resetPeak();
    auto e = c->vault->Add("source.bin", **s);
    if (!e) die(e.error().message());
    addPeak = std::max(addPeak, statusKiB("VmHWM") - base);
    id = e->ID;
    if (auto st = c->vault->Close(); !st) die(st.error().message());
  });

  auto v = vault::Open(cont, "bench-passwort", false);
  if (!v) die(v.error().message());
  const double tGet = best(runs, [] {}, [&] {
    auto r = (*v)->Reader(id);
    if (!r) die(r.error().message());
    std::vector<std::uint8_t> buf(1 << 20);
    const long base = statusKiB("VmRSS");
    resetPeak();
    std::uint64_t n = 0;
    for (;;) {
      auto k = r->stream->Read(buf.data(), buf.size());
      if (!k) die(k.error().message());
      if (*k == 0) break;
      n += *k;
    }
    readPeak = std::max(readPeak, statusKiB("VmHWM") - base);
    if (n != bytes) die("short read back");
  });
  (void)(*v)->Close();

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("file: %ld MiB, best of %d runs\n", mib, runs);
  std::printf("%-22s %8.3f s %9.1f MB/s\n", "cp", tCp, mb / tCp);
  std::printf("%-22s %8.3f s %9.1f MB/s\n", "cp + sync", tCpSync, mb / tCpSync);
  std::printf("%-22s %8.3f s %9.1f MB/s\n", "sequential read", tRead, mb / tRead);
  std::printf("%-22s %8.3f s %9.1f MB/s\n", "add (with flush)", tAdd, mb / tAdd);
  std::printf("%-22s %8.3f s %9.1f MB/s\n", "read back", tGet, mb / tGet);
  std::printf("ratio add / (cp + sync):      %.2f   (target <= 1.3)\n", tAdd / tCpSync);
  std::printf("ratio read back / cp:         %.2f   (target <= 1.3)\n", tGet / tCp);
  std::printf("ratio read back / plain read: %.2f\n", tGet / tRead);
  std::printf("peak resident above baseline: add %ld KiB, read %ld KiB (target <= 8192)\n", addPeak, readPeak);

  std::error_code ec;
  if (argc <= 2) fs::remove_all(work, ec);
  else { fs::remove(src, ec); fs::remove(cont, ec); }
  return 0;
}
