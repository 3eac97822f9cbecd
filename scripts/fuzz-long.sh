#!/usr/bin/env bash
# Long fuzz runs, not part of the test command:
#
#   bash scripts/fuzz-long.sh [seconds per harness] [harness ...]
#
# Builds the harnesses like scripts/test.d/30-fuzz.sh and runs each named
# harness (all of them by default) for the given time (300 seconds unless
# told), one after the other. Each run grows its own corpus under
# <build>-fuzz/long/<name>/ (seeded from fuzz/corpus/<name>/) and writes
# any crashing input there as crash-*, leak-* or timeout-*. A summary line
# per harness gives its executions and crashes. To keep a crash as a
# regression, fix it and copy the input into fuzz/corpus/<name>/.
#
# STROVO_FUZZ_JOBS=n runs n harnesses at the same time (default 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${STROVO_BUILD_DIR:-$root/build}"
fuzzbuild="${STROVO_FUZZ_BUILD_DIR:-$build-fuzz}"
seconds="${1:-300}"
shift || true
parallel="${STROVO_FUZZ_JOBS:-1}"

cmake -S "$root" -B "$fuzzbuild" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVO_FUZZ=ON -DSTROVO_TESTS=OFF -DSTROVO_BENCH=OFF >/dev/null
cmake --build "$fuzzbuild" --target fuzzers -j2

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$fuzzbuild"/fuzz/fuzz_*; do [ -x "$exe" ] && names+=("${exe##*/fuzz_}"); done
fi

run_one() {
  local name="$1" dir="$fuzzbuild/long/$1"
  mkdir -p "$dir/corpus" "$dir/scratch"
  # Each harness keeps running after a crash (-fork with -ignore_crashes), so
  # one finding does not end the whole run; every crash input is kept.
  TMPDIR="$dir/scratch" "$fuzzbuild/fuzz/fuzz_$name" \
    -max_total_time="$seconds" -timeout=60 -max_len=65536 -print_final_stats=1 \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -artifact_prefix="$dir/" "$dir/corpus" "$root/fuzz/corpus/$name" >"$dir/log" 2>&1 || true
  local execs crashes
  execs="$(awk '/^#[0-9]+/ {n=$1} END {sub("#","",n); print n+0}' "$dir/log")"
  crashes="$(find "$dir" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)"
  echo "fuzz-long: $name: $execs executions in ${seconds}s, $crashes crash inputs (log: $dir/log)"
}

pids=()
for name in "${names[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$parallel" ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
