#!/usr/bin/env bash
# The whole suite once more under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the unlock program's tests under
# ThreadSanitizer (scripts/sanitize.sh, build folders <build>-asan and
# <build>-tsan). STROVO_SKIP_SANITIZE=1 leaves it out, for quick runs while
# developing; CI runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "${STROVO_SKIP_SANITIZE:-0}" = 1 ]; then
  echo "70-sanitize: skipped (STROVO_SKIP_SANITIZE=1)"
  exit 0
fi
bash "$root/scripts/sanitize.sh"
