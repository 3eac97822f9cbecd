// Argon2id and BLAKE2b next to their anchors, libargon2 and libsodium, in the
// same run. Repetitions are interleaved at random so that a noisy neighbour
// hurts both sides alike; the end of the run prints the medians and the
// ratio ours / anchor (below 1 is faster).
//
// These figures are in-process, with memory that earlier rounds already
// touched, for profiling; the figures users meet are those of whole, fresh
// processes: bench/whole.sh.
//
//   build/bench/bench_crypto                      all, 7 repetitions
//   build/bench/bench_crypto --benchmark_filter=Blake2b
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/blake2b.h"

namespace {

using strovo::Bytes;

constexpr std::uint32_t kTime = 3;
constexpr std::uint32_t kMemKiB = 65536;

const Bytes kPassword(12, 'p');
const Bytes kSalt(32, 's');

void BM_Argon2id_Ours(benchmark::State& state) {
  const auto lanes = static_cast<std::uint8_t>(state.range(0));
  for (auto _ : state) {
    auto key = argon2::IDKey(kPassword, kSalt, kTime, kMemKiB, lanes, 32);
    if (!key.ok()) state.SkipWithError(key.error().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}

void BM_Argon2id_Libargon2(benchmark::State& state) {
  const auto lanes = static_cast<std::uint32_t>(state.range(0));
  std::uint8_t out[32];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(kTime, kMemKiB, lanes, kPassword.data(), kPassword.size(), kSalt.data(),
                               kSalt.size(), out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

constexpr std::size_t kBlakeInput = 1 << 20;

void BM_Blake2b_Ours(benchmark::State& state) {
  Bytes in(kBlakeInput, 0x5a);
  for (auto _ : state) {
    auto d = blake2b::New512();
    d->Write(in);
    Bytes out = d->Sum();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlakeInput);
}

void BM_Blake2b_Libsodium(benchmark::State& state) {
  Bytes in(kBlakeInput, 0x5a);
  std::uint8_t out[64];
  for (auto _ : state) {
    crypto_generichash_blake2b(out, sizeof out, in.data(), in.size(), nullptr, 0);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlakeInput);
}

// Wall time decides; the CPU column is the whole process's (all lanes, and
// the kernel's time for the page faults), a steadier figure on a busy machine.
BENCHMARK(BM_Argon2id_Ours)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_Argon2id_Libargon2)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(1.0);
BENCHMARK(BM_Blake2b_Ours)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Blake2b_Libsodium)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// Passes everything to the console and keeps the medians.
class MedianKeeper : public benchmark::ConsoleReporter {
 public:
  explicit MedianKeeper(OutputOptions options) : ConsoleReporter(options) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians[r.run_name.str()] = r.GetAdjustedRealTime();
        cpuMedians[r.run_name.str()] = r.GetAdjustedCPUTime();
        auto it = r.counters.find("bytes_per_second");
        if (it != r.counters.end()) rates[r.run_name.str()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians, cpuMedians, rates;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=7";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {reps.data(), interleave.data(), aggregates.data()});
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianKeeper reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  for (const char* lanes : {"4", "1"}) {
    std::string ours = std::string("BM_Argon2id_Ours/") + lanes + "/min_time:1.000/process_time/real_time";
    std::string anchor = std::string("BM_Argon2id_Libargon2/") + lanes + "/min_time:1.000/process_time/real_time";
    if (reporter.medians.count(ours) && reporter.medians.count(anchor)) {
      auto& wall = reporter.medians;
      auto& cpu = reporter.cpuMedians;
      std::printf(
          "Argon2id t=%u m=%u KiB p=%s: ours %.1f ms, libargon2 %.1f ms, ratio ours/libargon2 %.3f "
          "(process CPU: %.1f / %.1f ms, %.3f)\n",
          kTime, kMemKiB, lanes, wall[ours], wall[anchor], wall[ours] / wall[anchor], cpu[ours], cpu[anchor],
          cpu[ours] / cpu[anchor]);
    }
  }
  const char* b2Ours = "BM_Blake2b_Ours/min_time:0.500";
  const char* b2Anchor = "BM_Blake2b_Libsodium/min_time:0.500";
  if (reporter.rates.count(b2Ours) && reporter.rates.count(b2Anchor))
    std::printf("BLAKE2b-512 of 1 MiB: ours %.0f MB/s, libsodium %.0f MB/s, ratio ours/libsodium %.3f\n",
                reporter.rates[b2Ours] / 1e6, reporter.rates[b2Anchor] / 1e6,
                reporter.rates[b2Ours] / reporter.rates[b2Anchor]);
  return 0;
}
