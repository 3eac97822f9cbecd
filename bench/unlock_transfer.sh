#!/usr/bin/env bash
# strovo-unlock moving a large file, next to the tool doing the same in the
# same run: a download of a 1 GiB entry with curl against `strovo extract`,
# and an upload of a 1 GiB file as multipart/form-data with curl against
# `strovo add`. The container has the default Argon2id cost (64 MiB); the
# unlock program is unlocked once through -password-stdin before the timed
# transfers, while extract and add each derive the key once (part of their
# times, as when a user runs them). Every figure is the best of $RUNS runs.
# Prints the ratios of the wall-clock times and the unlock program's peak
# resident memory (VmHWM), next to its budget: the Argon2 memory plus
# 32 MiB. On a busy machine wall times of two processes that hand data to
# each other suffer more than those of one; the CPU times (user + system;
# for a transfer the program's and curl's together, from the run with the
# best wall time) are printed beside them.
# The same rows, next to all the others and with best and median, are part
# of bench/whole.sh, the figures users meet.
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
# cpu_of PID: user + system seconds of a running process.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f\n", ($14 + $15) / t }' "/proc/$1/stat"; }
# timed VAR-WALL VAR-CPU CMD...: runs CMD, sets wall and CPU (user + system) seconds.
timed() {
  local -n _w="$1" _c="$2"
  shift 2
  /usr/bin/time -o "$work/.time" -f "%e %U %S" "$@" >/dev/null
  read -r _w _c < <(tail -1 "$work/.time" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }')
}
# min A B
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# The anchors: add into a fresh container, extract it again.
best_add="" best_extract="" cpu_add="" cpu_extract=""
for i in $(seq "$RUNS"); do
  rm -rf anchor out && mkdir -p anchor out
  "$strovo" create anchor/a.strovo "$pw" >/dev/null
  sync
  timed w c "$strovo" add anchor/a.strovo "$pw" big.bin
  if [ "$(min "$w" "$best_add")" = "$w" ]; then best_add=$w; cpu_add=$c; fi
  sync
  timed w c "$strovo" extract anchor/a.strovo "$pw" out
  if [ "$(min "$w" "$best_extract")" = "$w" ]; then best_extract=$w; cpu_extract=$c; fi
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

best_down="" best_up="" cpu_down="" cpu_up=""
for i in $(seq "$RUNS"); do
  rm -f dl.bin
  sync
  s0=$(cpu_of "$pid")
  timed w c curl -sS -f -o dl.bin -H "X-TK-Token: $token" "$base/api/file/$id"
  c=$(awk -v a="$c" -v b="$s0" -v e="$(cpu_of "$pid")" 'BEGIN { printf "%.3f", a + e - b }')
  if [ "$(min "$w" "$best_down")" = "$w" ]; then best_down=$w; cpu_down=$c; fi
  cmp -s big.bin dl.bin || { echo "download: bytes differ" >&2; exit 1; }
  rm -f dl.bin
  sync
  s0=$(cpu_of "$pid")
  timed w c curl -sS -o answer.json -H "X-TK-Token: $token" -F "f=@big.bin;filename=hoch-$i.bin" "$base/api/upload"
  c=$(awk -v a="$c" -v b="$s0" -v e="$(cpu_of "$pid")" 'BEGIN { printf "%.3f", a + e - b }')
  [ "$(cat answer.json)" = '{"ok":true}' ] || { echo "upload: $(cat answer.json)" >&2; exit 1; }
  if [ "$(min "$w" "$best_up")" = "$w" ]; then best_up=$w; cpu_up=$c; fi
done
hwm_kib="$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")"
curl -s -X POST -H "X-TK-Token: $token" "$base/api/lock" >/dev/null
wait "$pid" || true
pid=""

budget_kib=$((65536 + 32 * 1024))
printf '%-34s %8s s wall %8s s CPU\n' "strovo extract (${SIZE_MIB} MiB)" "$best_extract" "$cpu_extract" \
  "download with curl" "$best_down" "$cpu_down" \
  "strovo add (${SIZE_MIB} MiB)" "$best_add" "$cpu_add" \
  "upload with curl (multipart)" "$best_up" "$cpu_up"
awk -v d="$best_down" -v e="$best_extract" -v u="$best_up" -v a="$best_add" \
    -v cd="$cpu_down" -v ce="$cpu_extract" -v cu="$cpu_up" -v ca="$cpu_add" 'BEGIN {
  printf "download / extract                 %8.2f wall %8.2f CPU   (target <= 1.5)\n", d / e, cd / ce
  printf "upload / add                       %8.2f wall %8.2f CPU   (target <= 1.5)\n", u / a, cu / ca }'
awk -v h="$hwm_kib" -v b="$budget_kib" 'BEGIN {
  printf "strovo-unlock peak RSS (VmHWM)     %8.1f MiB (budget %.0f MiB = Argon2 64 MiB + 32 MiB)\n", h / 1024, b / 1024 }'
uptime | sed 's/^/machine load: /'
