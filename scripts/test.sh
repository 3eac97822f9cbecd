#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Exits non-zero when any step or test fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh --test

build="${STROVO_BUILD_DIR:-$root/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Further suites (Windows build under wine, sanitizers, fuzz regressions),
# one script each, run in name order; each exits non-zero on failure.
for s in scripts/test.d/*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  STROVO_BUILD_DIR="$build" bash "$s"
done
