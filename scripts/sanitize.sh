#!/usr/bin/env bash
# Sanitizer run: builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of its own and runs the whole
# ctest suite under it (unit and end-to-end tests, the damage sweep and the
# crash trials, whose programs are then sanitized too); then builds the
# unlock program's tests with ThreadSanitizer and runs them, once they
# exist. Any sanitizer report fails the run. Prints the time each part took.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${STROVO_BUILD_DIR:-$root/build}"
asan="${STROVO_ASAN_BUILD_DIR:-$build-asan}"
tsan="${STROVO_TSAN_BUILD_DIR:-$build-tsan}"
jobs="$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"

t0=$SECONDS
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTROVO_SANITIZE=address -DSTROVO_BENCH=OFF >/dev/null
cmake --build "$asan" -j"$jobs"
t1=$SECONDS
echo "sanitize: ASan+UBSan build $((t1 - t0)) s"
# The damage sweep and the crash trials run every case through a new
# process, which costs many times more under the sanitizers: here they run
# smaller samples (every 7th header bit, 300 flips; 20 random and 4 aimed
# kills per kind, 8 SIGTERMs during an upload) after the rest of the suite.
ctest --test-dir "$asan" --output-on-failure -j"$jobs" --timeout 1800 -E '^(damage_sweep|crash_trials)$'
"$asan/tests/trials/damage_sweep" "$asan/strovo" 300 "$jobs" 7
"$asan/tests/trials/crash_trials" "$asan/strovo" "$asan/tests/trials/trial_delete" "$asan/strovo-unlock" \
  20 20 4 20 8 20
t2=$SECONDS
echo "sanitize: ASan+UBSan tests $((t2 - t1)) s"

# ThreadSanitizer for the unlock program's tests (its threads serve the
# page while the engine writes), built with clang, which also checks the
# lock annotations at compile time.
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DSTROVO_SANITIZE=thread -DSTROVO_BENCH=OFF >/dev/null
if cmake --build "$tsan" --target help | grep -q '^test_unlock:'; then
  cmake --build "$tsan" --target test_unlock strovo-unlock -j"$jobs"
  (cd "$tsan/tests" && ./test_unlock)
  echo "sanitize: TSan unlock tests $((SECONDS - t2)) s"
else
  echo "sanitize: no unlock tests yet, ThreadSanitizer run skipped"
fi
echo "sanitize: ok ($((SECONDS - t0)) s)"
