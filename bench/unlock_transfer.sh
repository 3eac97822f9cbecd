#!/usr/bin/env bash
# strovo-unlock moving a large file, next to the tool doing the same in the
# same run: a download of a 1 GiB entry with curl against `strovo extract`,
# and an upload of a 1 GiB file as multipart/form-data with curl against
# `strovo add`. The container has the default Argon2id cost (64 MiB); the
# unlock program is unlocked once through -password-stdin before the timed
# transfers, while extract and add each derive the key once (part of their
# times, as when a user runs them). Every figure is the best of $RUNS runs.
# Prints the ratios and the unlock program's peak resident memory (VmHWM),
# next to its budget: the Argon2 memory plus 32 MiB.
#
#   bench/unlock_transfer.sh [build-dir]     (RUNS=3, SIZE_MIB=1024, WORK=/tmp/...)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${STROVO_BUILD_DIR:-$root/build}}"
[ -d "$build" ] && build="$(cd "$build" && pwd)"
strovo="$build/strovo"
unlock="$build/strovo-unlock"
RUNS="${RUNS:-3}"
SIZE_MIB="${SIZE_MIB:-1024}"
for p in "$strovo" "$unlock"; do
  [ -x "$p" ] || { echo "no $p; build the strovo and strovo-unlock targets first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl needed" >&2; exit 1; }

work="${WORK:-$(mktemp -d /tmp/strovo-unlock-bench.XXXXXX)}"
mkdir -p "$work"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
pw="Bench-Passwort 1"

echo "preparing a ${SIZE_MIB} MiB file ..." >&2
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >big.bin

# now: seconds since the epoch with fractions.
now() { date +%s.%N; }
# min A B
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# The anchors: add into a fresh container, extract it again.
best_add="" best_extract=""
for i in $(seq "$RUNS"); do
  rm -rf anchor out && mkdir -p anchor out
  "$strovo" create anchor/a.strovo "$pw" >/dev/null
  sync
  t0=$(now); "$strovo" add anchor/a.strovo "$pw" big.bin >/dev/null; t1=$(now)
  best_add=$(min "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$best_add")
  sync
  t0=$(now); "$strovo" extract anchor/a.strovo "$pw" out >/dev/null; t1=$(now)
  best_extract=$(min "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$best_extract")
  cmp -s big.bin out/big.bin || { echo "extract: bytes differ" >&2; exit 1; }
done
rm -rf out

# The unlock program on a stick folder holding the same file.
mkdir -p stick/.trelk
"$strovo" create stick/.trelk/s.strovo "$pw" >/dev/null
"$strovo" add stick/.trelk/s.strovo "$pw" big.bin >/dev/null
rm -rf anchor
printf '%s\n' "$pw" | "$unlock" -no-browser -password-stdin -f stick/.trelk/s.strovo >unlock.out 2>unlock.err &
pid=$!
for _ in $(seq 300); do grep -q '^Oberfläche: ' unlock.out 2>/dev/null && break; sleep 0.1; done
grep -q '^Entsperrt\.$' unlock.out || { cat unlock.out unlock.err >&2; echo "unlock failed" >&2; exit 1; }
base="$(sed -n 's|^Oberfläche: \(http://127\.0\.0\.1:[0-9]*\)/?t=.*|\1|p' unlock.out)"
token="$(sed -n 's|^Oberfläche: .*?t=\([0-9a-f]*\)$|\1|p' unlock.out)"
id="$(curl -s -H "X-TK-Token: $token" "$base/api/files" | grep -o '"id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)"

best_down="" best_up=""
for i in $(seq "$RUNS"); do
  rm -f dl.bin
  sync
  t0=$(now); curl -sS -f -o dl.bin -H "X-TK-Token: $token" "$base/api/file/$id"; t1=$(now)
  best_down=$(min "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$best_down")
  cmp -s big.bin dl.bin || { echo "download: bytes differ" >&2; exit 1; }
  rm -f dl.bin
  sync
  t0=$(now)
  answer="$(curl -sS -H "X-TK-Token: $token" -F "f=@big.bin;filename=hoch-$i.bin" "$base/api/upload")"
  t1=$(now)
  [ "$answer" = '{"ok":true}' ] || { echo "upload: $answer" >&2; exit 1; }
  best_up=$(min "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$best_up")
done
hwm_kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
curl -s -X POST -H "X-TK-Token: $token" "$base/api/lock" >/dev/null
wait "$pid" || true
pid=""

budget_kib=$((65536 + 32 * 1024))
printf '%-34s %8s s\n' "strovo extract (${SIZE_MIB} MiB)" "$best_extract" "download with curl" "$best_down" \
  "strovo add (${SIZE_MIB} MiB)" "$best_add" "upload with curl (multipart)" "$best_up"
awk -v d="$best_down" -v e="$best_extract" -v u="$best_up" -v a="$best_add" 'BEGIN {
  printf "download / extract                 %8.2f   (target <= 1.5)\n", d / e
  printf "upload / add                       %8.2f   (target <= 1.5)\n", u / a }'
awk -v h="$hwm_kib" -v b="$budget_kib" 'BEGIN {
  printf "strovo-unlock peak RSS (VmHWM)     %8.1f MiB (budget %.0f MiB = Argon2 64 MiB + 32 MiB)\n", h / 1024, b / 1024 }'
