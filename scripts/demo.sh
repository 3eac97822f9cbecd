#!/usr/bin/env bash
# The product's main job on a fresh machine: install, build, provision a demo
# stick into a folder and start the stick's unlock program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
build="${STROVO_BUILD_DIR:-$root/build}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "Gebaut: $(ls "$build" | grep -E '^strovo' | tr '\n' ' ')"
