#!/usr/bin/env bash
# Fuzz regression: builds the libFuzzer harnesses of fuzz/ with clang in a
# build folder of their own, then runs each harness over its seed corpus
# (fuzz/corpus/<name>/, which also keeps every input that once crashed it)
# and a fixed number of fresh mutations from a fixed seed. A few seconds per
# harness; the long runs are scripts/fuzz-long.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${STROVO_BUILD_DIR:-$root/build}"
fuzzbuild="${STROVO_FUZZ_BUILD_DIR:-$build-fuzz}"
runs="${STROVO_FUZZ_RUNS:-2000}"
jobs="$(nproc)"; [ "$jobs" -le 2 ] || jobs=2

cmake -S "$root" -B "$fuzzbuild" -G Ninja \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVO_FUZZ=ON -DSTROVO_TESTS=OFF -DSTROVO_BENCH=OFF >/dev/null
cmake --build "$fuzzbuild" --target fuzzers -j"$jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work"   # the harnesses' scratch files
fail=0
for exe in "$fuzzbuild"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name="${exe##*/fuzz_}"
  mkdir -p "$work/$name"
  # New inputs go to the first folder (scratch); the tree's corpus is read only.
  if "$exe" -seed=1 -runs="$runs" -timeout=60 -max_len=65536 -print_final_stats=1 \
       -artifact_prefix="$work/$name-" "$work/$name" "$root/fuzz/corpus/$name" \
       >"$work/$name.log" 2>&1; then
    execs="$(awk '/stat::number_of_executed_units/ {print $2}' "$work/$name.log")"
    echo "30-fuzz: $name ok ($execs inputs)"
  else
    fail=1
    echo "30-fuzz: $name FAILED" >&2
    grep -v '^INFO\|^#' "$work/$name.log" | tail -40 >&2
    for a in "$work/$name"-*; do
      [ -e "$a" ] && echo "30-fuzz: input $(basename "$a"): $(base64 -w0 "$a")" >&2
    done
  fi
done
[ "$fail" = 0 ] || exit 1
echo "30-fuzz: ok"
