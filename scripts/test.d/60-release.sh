#!/usr/bin/env bash
# The releases (Debian package and Windows zip) built from the programs the
# tests before this step ran, and checked against them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${STROVO_BUILD_DIR:-$root/build}"
cmake --build "$build" --target release
bash "$root/tests/release/check.sh" "$build" "${STROVO_WIN_BUILD_DIR:-$build-win}"
