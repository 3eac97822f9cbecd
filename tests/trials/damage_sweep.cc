// Damage sweep: a small container with three entries (one empty, one of a
// few KiB, one bigger than a chunk) is damaged one way at a time, and each
// damaged copy is listed and extracted with the real strovo program:
//   - every single-bit flip in the first 384 bytes of the header;
//   - a fixed-seed sample of flips spread over the index block (the sealed
//     index and the zero rest) and over every chunk;
//   - a cut at every 4 KiB boundary and at both edges of every chunk (and
//     one byte inside each edge).
// Each case must end in a clean error (exit 1 with one of the engine's
// messages) or in the stored contents unchanged. A crash, a hang, another
// exit status or any listing or extracted byte that differs from what was
// stored is a failure. Extract skips an entry it cannot read with a line
// that names it, leaves no file for it and writes the others; every file
// it writes holds the stored bytes whole.
//
// One class is neither: an index length field of 0 or beyond the block
// makes a container open with no entries (the format says so; a file cut
// inside the index block's head, or a flip in the high bits of the length,
// does it). It is counted on its own and accepted only when the damaged
// file's length field really is 0 or out of range.
//
// Usage: damage_sweep <strovo program> [flips, 2000] [workers, 2] [header bit stride, 1]
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "proc.h"
#include "vault/content.h"
#include "vault/format.h"
#include "vault/vault.h"

namespace {

using vault_test::pattern;
using vault_test::StringSource;

namespace fs = std::filesystem;
using trials::Run;

const std::string kPassword = "sweep-password-1";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct Stored {
  std::string name;
  std::string data;
};

struct Case {
  enum Kind { HeaderFlip, IndexFlip, ChunkFlip, Cut } kind;
  std::int64_t off = 0;  // byte of the flip, or the new length
  int bit = 0;
};

const char* kindName(Case::Kind k) {
  switch (k) {
    case Case::HeaderFlip: return "header flips";
    case Case::IndexFlip: return "index flips";
    case Case::ChunkFlip: return "chunk flips";
    case Case::Cut: return "cuts";
  }
  return "?";
}

struct Tally {
  std::mutex mu;
  // kind -> outcome class -> count
  std::map<Case::Kind, std::map<std::string, int>> counts;
  std::vector<std::string> failures;
  void add(Case::Kind k, const std::string& cls) {
    std::lock_guard<std::mutex> l(mu);
    counts[k][cls] += 1;
  }
  void fail(const Case& c, const std::string& what) {
    std::ostringstream s;
    s << kindName(c.kind) << " at " << c.off;
    if (c.kind != Case::Cut) s << " bit " << c.bit;
    s << ": " << what;
    std::lock_guard<std::mutex> l(mu);
    counts[c.kind]["FAILED"] += 1;
    failures.push_back(s.str());
  }
};

// The engine's messages all start so; main prints them after "Fehler: ".
bool engineError(const Run& r) {
  return !r.timedOut && r.signal == 0 && r.status == 1 && r.err.rfind("Fehler: strovo: ", 0) == 0 &&
         r.err.find('\n') == r.err.size() - 1;
}

// The names on the lines of an extract that skipped the entries it could
// not read (one line each, then the count, status 1); nothing when the run
// ended otherwise.
std::optional<std::set<std::string>> skippedUnreadable(const Run& r) {
  if (r.timedOut || r.signal != 0 || r.status != 1) return std::nullopt;
  const std::string prefix = "\u00fcbersprungen (Daten besch\u00e4digt oder manipuliert): ";
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() < 2 || r.err.back() != '\n') return std::nullopt;
  std::set<std::string> names;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) != 0) return std::nullopt;
    names.insert(lines[i].substr(prefix.size()));
  }
  const std::size_t n = lines.size() - 1;
  const std::string count = n == 1 ? "Fehler: 1 Eintrag \u00fcbersprungen"
                                   : "Fehler: " + std::to_string(n) + " Eintr\u00e4ge \u00fcbersprungen";
  if (lines.back() != count || names.size() != n) return std::nullopt;
  return names;
}

std::string errorClass(const Run& r) {
  std::string m = r.err.substr(std::strlen("Fehler: "));
  m.pop_back();
  // Index decoding errors carry the decoder's detail; one class for them.
  if (m.rfind("strovo: Index nicht lesbar", 0) == 0) m = "strovo: Index nicht lesbar: …";
  return "error: " + m;
}

std::string badEnd(const std::string& what, const Run& r) {
  return what + " " + trials::describe(r) + "; stderr: " + r.err.substr(0, 300);
}

std::uint32_t indexLength(const std::string& file) {
  if (file.size() < vault::headerSize + 4) return 0;
  const auto* p = reinterpret_cast<const std::uint8_t*>(file.data()) + vault::headerSize;
  return coding::GetBE32(p);
}

struct Sweep {
  fs::path strovo, work;
  std::string pristine;
  std::string expectedList;
  std::vector<Stored> stored;
  Tally tally;
  std::mutex heavy;

  void runCase(const Case& c, const fs::path& dir) {
    std::string bytes = c.kind == Case::Cut ? pristine.substr(0, static_cast<std::size_t>(c.off)) : pristine;
    if (c.kind != Case::Cut) bytes[static_cast<std::size_t>(c.off)] ^= static_cast<char>(1u << c.bit);
    fs::path file = dir / "c.strovo", out = dir / "out";
    fs::remove_all(out);
    trials::spit(file, bytes);

    // A flip in the key-derivation parameters can ask for gigabytes and
    // seconds of work (within the engine's limits); such cases run one at
    // a time.
    std::unique_lock<std::mutex> heavyTurn(heavy, std::defer_lock);
    if (auto h = vault::parseHeader(strovo::AsBytes(bytes)); h.ok()) {
      std::uint64_t mem = std::max<std::uint64_t>(h->KdfMemKiB, 8ull * h->KdfLanes);
      if (kSanitized && mem > (1u << 20))
        return tally.add(c.kind, "skipped: key derivation over 1 GiB (sanitizer build)");
      if (mem * h->KdfT > (1u << 18)) heavyTurn.lock();
    }
    Run list = trials::run({strovo.string(), "list", file.string(), kPassword}, dir);
    std::string cls;
    if (list.status == 0 && list.out == expectedList) {
      cls = "unchanged";
    } else if (list.status == 0 && list.out == "(leer)\n") {
      std::uint32_t len = indexLength(bytes);
      if (len != 0 && len <= vault::indexSize - 16)
        return tally.fail(c, "lists no entries, yet the index length field is " + std::to_string(len));
      cls = "no entries (index length field 0 or out of range)";
    } else if (list.status == 0) {
      return tally.fail(c, "listing differs:\n" + list.out);
    } else if (engineError(list)) {
      // Extract opens the container the same way; nothing more to learn.
      return tally.add(c.kind, errorClass(list));
    } else {
      return tally.fail(c, badEnd("list:", list));
    }

    Run ex = trials::run({strovo.string(), "extract", file.string(), kPassword, out.string()}, dir);
    bool whole = ex.status == 0 && !ex.timedOut && ex.signal == 0;
    auto skipped = skippedUnreadable(ex);
    if (!whole && !skipped && !engineError(ex)) return tally.fail(c, badEnd("extract:", ex));
    // Every file extract wrote holds the stored bytes whole; an entry it
    // skipped left no file, and it skipped only what it did not write.
    std::size_t present = 0;
    for (const Stored& s : stored) {
      fs::path p = out / s.name;
      const bool wasSkipped = skipped && skipped->count(s.name) != 0;
      if (!fs::exists(p)) {
        if (skipped && !wasSkipped && cls == "unchanged")
          return tally.fail(c, "extract neither wrote nor skipped " + s.name);
        continue;
      }
      if (wasSkipped) return tally.fail(c, "extract skipped " + s.name + " but left a file for it");
      ++present;
      if (trials::slurp(p) != s.data) return tally.fail(c, "extracted " + s.name + " differs from what was stored");
    }
    if (whole) {
      if (cls == "unchanged" && present != stored.size())
        return tally.fail(c, "extract succeeded but left out entries");
      return tally.add(c.kind, cls);
    }
    if (skipped) return tally.add(c.kind, "listed, then " + std::to_string(skipped->size()) + " skipped at extract");
    tally.add(c.kind, "listed, then " + errorClass(ex) + " at extract");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: damage_sweep <strovo program> [flips] [workers] [header bit stride]\n";
    return 2;
  }
  Sweep sw;
  sw.strovo = fs::absolute(argv[1]);
  int flips = argc > 2 ? std::atoi(argv[2]) : 2000;
  unsigned workers = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
  if (workers == 0) workers = 1;
  // Every stride-th bit of the header only (sanitizer runs, where each run
  // of the program costs many times more).
  int stride = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;

  const char* base = std::getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/strovo-sweep-XXXXXX";
  if (!::mkdtemp(t.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  sw.work = t;

  // The container, with the cheapest key derivation there is.
  fs::path c = sw.work / "pristine.strovo";
  vault::CreateOptions o;
  o.MemKiB = 8;
  o.Time = 1;
  o.Lanes = 1;
  sw.stored = {{"leer.txt", ""},
               {"klein.bin", pattern(3000, 2)},
               {"gross.bin", pattern(vault::chunkSize + 4321, 3)}};
  std::vector<vault::Entry> entries;
  {
    auto cr = vault::Create(c, kPassword, o);
    if (!cr.ok()) {
      std::cerr << "create: " << cr.error().message() << "\n";
      return 2;
    }
    for (const Stored& s : sw.stored) {
      StringSource src(s.data);
      auto e = cr->vault->Add(s.name, src);
      if (!e.ok()) {
        std::cerr << "add: " << e.error().message() << "\n";
        return 2;
      }
      entries.push_back(*e);
    }
    if (!cr->vault->Close().ok()) return 2;
  }
  sw.pristine = trials::slurp(c);
  const auto size = static_cast<std::int64_t>(sw.pristine.size());

  fs::create_directories(sw.work / "ref");
  Run ref = trials::run({sw.strovo.string(), "list", c.string(), kPassword}, sw.work / "ref");
  if (ref.status != 0) {
    std::cerr << "list of the undamaged container: " << trials::describe(ref) << " " << ref.err << "\n";
    return 2;
  }
  sw.expectedList = ref.out;

  // Chunks: [start, end) of every sealed chunk.
  std::vector<std::pair<std::int64_t, std::int64_t>> chunks;
  for (const auto& e : entries) {
    std::int64_t pos = e.Offset, left = e.Size;
    do {
      std::int64_t n = std::min<std::int64_t>(left, vault::chunkSize);
      chunks.push_back({pos, pos + n + static_cast<std::int64_t>(vault::tagSize)});
      pos += n + static_cast<std::int64_t>(vault::tagSize);
      left -= n;
    } while (left > 0);
  }

  std::vector<Case> cases;
  for (int i = 0; i < 384 * 8; i += stride) cases.push_back({Case::HeaderFlip, i / 8, i % 8});

  // Flips: 30 % in the sealed index (its head included), 10 % in the zero
  // rest of the index block, 60 % over the chunks, weighted by their size.
  std::mt19937_64 rng(9);
  const std::int64_t idxStart = vault::headerSize;
  const std::int64_t idxUsed = idxStart + 16 + indexLength(sw.pristine);
  const std::int64_t idxEnd = vault::dataStart;
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi - 1)(rng);
  };
  auto bitOf = [&] { return static_cast<int>(std::uniform_int_distribution<int>(0, 7)(rng)); };
  int nUsed = flips * 3 / 10, nRest = flips / 10, nChunks = flips - nUsed - nRest;
  for (int i = 0; i < nUsed; ++i) cases.push_back({Case::IndexFlip, pick(idxStart, idxUsed), bitOf()});
  for (int i = 0; i < nRest; ++i) cases.push_back({Case::IndexFlip, pick(idxUsed, idxEnd), bitOf()});
  // Every chunk gets some flips, the small ones included; the rest by size.
  std::int64_t chunkBytes = 0;
  for (auto& [s, e] : chunks) chunkBytes += e - s;
  int perChunk = std::max(8, nChunks / 20);
  int spread = nChunks - perChunk * static_cast<int>(chunks.size());
  for (auto& [s, e] : chunks)
    for (int i = 0; i < perChunk; ++i) cases.push_back({Case::ChunkFlip, pick(s, e), bitOf()});
  for (int i = 0; i < spread; ++i) {
    std::int64_t at = pick(0, chunkBytes);
    for (auto& [s, e] : chunks) {
      if (at < e - s) {
        cases.push_back({Case::ChunkFlip, s + at, bitOf()});
        break;
      }
      at -= e - s;
    }
  }

  std::set<std::int64_t> cuts;
  for (std::int64_t at = 0; at <= size; at += 4096) cuts.insert(at);
  for (auto& [s, e] : chunks)
    for (std::int64_t at : {s, s + 1, e - 1, e}) cuts.insert(at);
  for (std::int64_t at : cuts)
    if (at <= size) cases.push_back({Case::Cut, at, 0});

  if (!kSanitized) {
    // The programs run with at most 4 GiB of address space: a flip in the
    // memory field may ask for up to 16 GiB, which the engine would take on
    // a machine that has it. Under the limit they hear the system's
    // refusal, as on a smaller machine. Sanitizer builds reserve far more
    // address space; there the cases over 1 GiB are left out.
    rlimit lim{std::uint64_t{4} << 30, std::uint64_t{4} << 30};
    ::setrlimit(RLIMIT_AS, &lim);
  }
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w) {
    pool.emplace_back([&, w] {
      fs::path dir = sw.work / ("w" + std::to_string(w));
      fs::create_directories(dir);
      for (std::size_t i; (i = next++) < cases.size();) sw.runCase(cases[i], dir);
    });
  }
  for (auto& th : pool) th.join();
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::cout << "damage sweep: container of " << size << " bytes, " << entries.size() << " entries, "
            << chunks.size() << " chunks; " << cases.size() << " cases in " << static_cast<int>(secs)
            << " s\n";
  for (auto& [kind, m] : sw.tally.counts) {
    int total = 0;
    for (auto& [cls, n] : m) total += n;
    std::cout << "  " << kindName(kind) << ": " << total << "\n";
    for (auto& [cls, n] : m) std::cout << "    " << n << "  " << cls << "\n";
  }
  for (const auto& f : sw.tally.failures) std::cout << "FAILED: " << f << "\n";
  std::error_code ec;
  if (sw.tally.failures.empty()) fs::remove_all(sw.work, ec);
  else std::cout << "damaged files kept in " << sw.work << "\n";
  std::cout << (sw.tally.failures.empty() ? "damage sweep: ok\n" : "damage sweep: FAILED\n");
  return sw.tally.failures.empty() ? 0 : 1;
}
