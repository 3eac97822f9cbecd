#!/usr/bin/env bash
# Giving space back and checking a container, next to their anchors in the
# same run, and the page's file list during a large upload:
#   - `strovo compact` of a 1 GiB container (64 files of 16 MiB) with every
#     other file deleted, against `cp` of the live half (one 512 MiB file),
#     and against `cp` with an fsync of the copy (`sync FILE`): compaction
#     must have its moves on the disk before the index names them, so cp
#     alone leaves out the disk's own share; beside them `truncate` of the
#     same freed space alone; and its floor: as many bytes as compaction
#     wrote (its moves and index blocks, as the system counts them) written
#     over a copy of the container in place and flushed, plus that
#     truncate, the two costs that no compaction that survives a pulled
#     stick can leave out;
#   - `strovo verify` of the 1 GiB container against `strovo extract` of it
#     into a folder in memory (/dev/shm, where writing costs about as
#     little as /dev/null);
#   - the latency of "/api/files" while a 1 GiB upload runs through
#     strovo-unlock (curl, every 50 ms).
# The containers use a cheap key derivation (bench_make_container), so that
# the figures show the data work and not the one Argon2 run per command.
# Every time is the best of $RUNS runs; prints ratios and the load.
#
#   bench/maintain.sh [build-dir]     (RUNS=3, FILES=64, FILE_MIB=16, WORK=/tmp/...)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${STROVO_BUILD_DIR:-$root/build}}"
[ -d "$build" ] && build="$(cd "$build" && pwd)"
strovo="$build/strovo"
unlock="$build/strovo-unlock"
make="$build/bench/bench_make_container"
RUNS="${RUNS:-3}"
FILES="${FILES:-64}"
FILE_MIB="${FILE_MIB:-16}"
for p in "$strovo" "$unlock" "$make"; do
  [ -x "$p" ] || { echo "no $p; build strovo, strovo-unlock and bench_make_container first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl needed" >&2; exit 1; }

work="${WORK:-$(mktemp -d /tmp/strovo-maintain-bench.XXXXXX)}"
shm="$(mktemp -d /dev/shm/strovo-maintain-bench.XXXXXX 2>/dev/null || mktemp -d)"
mkdir -p "$work"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work" "$shm"
}
trap cleanup EXIT
cd "$work"
pw="Bench-Passwort 1"

timed() {  # timed VAR CMD...: wall seconds of CMD
  local -n _w="$1"
  shift
  /usr/bin/time -o "$work/.time" -f "%e %O" "$@" >/dev/null
  _w="$(tail -1 "$work/.time" | cut -d' ' -f1)"
}
# written: the bytes the last timed command wrote to files, as the system
# counts them (blocks of 512 bytes handed to the storage layer).
written() { echo $(($(tail -1 "$work/.time" | cut -d' ' -f2) * 512)); }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }
median() { printf '%s\n' $1 | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# start_unlock FILE: runs strovo-unlock on FILE, sets base and token.
start_unlock() {
  printf '%s\n' "$pw" | "$unlock" -no-browser -password-stdin -f "$1" >unlock.out 2>unlock.err &
  pid=$!
  for _ in $(seq 300); do grep -q '^Oberfläche: ' unlock.out 2>/dev/null && break; sleep 0.1; done
  grep -q '^Entsperrt\.$' unlock.out || { cat unlock.out unlock.err >&2; echo "unlock failed" >&2; exit 1; }
  base="$(sed -n 's|^Oberfläche: \(http://127\.0\.0\.1:[0-9]*\)/?t=.*|\1|p' unlock.out)"
  token="$(sed -n 's|^Oberfläche: .*?t=\([0-9a-f]*\)$|\1|p' unlock.out)"
}
stop_unlock() {
  curl -s -X POST -H "X-TK-Token: $token" "$base/api/lock" >/dev/null || true
  wait "$pid" || true
  pid=""
}

echo "preparing $FILES files of $FILE_MIB MiB ..." >&2
mkdir -p files
for i in $(seq -w 1 "$FILES"); do head -c "$((FILE_MIB * 1024 * 1024))" /dev/urandom >"files/f$i.bin"; done
"$make" full.strovo "$pw" 1 64 1
"$strovo" add full.strovo "$pw" files/f*.bin >/dev/null
# The live half as one file, for cp.
cat $(ls files/f*.bin | awk 'NR % 2 == 0') >live.bin

# Every other file deleted, through the unlock program.
cp full.strovo half.strovo
start_unlock half.strovo
curl -s -H "X-TK-Token: $token" "$base/api/files" | grep -o '"id":"[0-9a-f]*"' | cut -d'"' -f4 | awk 'NR % 2 == 1' |
  while read -r id; do curl -s -X POST -H "X-TK-Token: $token" "$base/api/delete/$id" >/dev/null; done
stop_unlock

best_compact="" best_cp="" best_cps="" best_verify="" best_extract=""
all_compact="" all_cp="" all_cps="" ratios="" ratios_s=""
for i in $(seq "$RUNS"); do
  cp half.strovo work.strovo
  rm -f copy.bin
  sync
  timed w "$strovo" compact work.strovo "$pw"
  best_compact="$(min "$w" "$best_compact")"
  all_compact="$all_compact $w"
  wc="$w"
  moved="$(written)"
  # One uncompacted copy for the two parts of the floor. The same number
  # of bytes written over its start in place, as compaction writes them
  # (no new blocks), and flushed.
  cp half.strovo cut.strovo
  sync
  timed w dd if=live.bin of=cut.strovo bs=1M count="$(((moved + 1048575) / 1048576))" conv=notrunc,fsync status=none
  best_floor="$(min "$w" "${best_floor:-}")"
  # What the file system alone charges for giving the space back: the
  # same cut of it (on a file system mounted with discard, the freed
  # blocks are trimmed right there).
  timed w truncate -s "$(stat -c %s work.strovo)" cut.strovo
  best_cut="$(min "$w" "${best_cut:-}")"
  rm -f cut.strovo
  sync
  timed w cp live.bin copy.bin
  best_cp="$(min "$w" "$best_cp")"
  all_cp="$all_cp $w"
  ratios="$ratios $(awk -v a="$wc" -v b="$w" 'BEGIN { print a / b }')"
  rm -f copy.bin
  sync
  timed w sh -c 'cp live.bin copy.bin && sync copy.bin'
  best_cps="$(min "$w" "$best_cps")"
  all_cps="$all_cps $w"
  ratios_s="$ratios_s $(awk -v a="$wc" -v b="$w" 'BEGIN { print a / b }')"
  rm -f copy.bin
  sync
  timed w "$strovo" verify full.strovo "$pw"
  best_verify="$(min "$w" "$best_verify")"
  rm -rf "$shm/out"
  timed w "$strovo" extract full.strovo "$pw" "$shm/out"
  best_extract="$(min "$w" "$best_extract")"
  rm -rf "$shm/out"
done
live_bytes="$(stat -c %s live.bin)"
after="$(stat -c %s work.strovo)"
"$strovo" verify work.strovo "$pw" >/dev/null || { echo "compacted container does not verify" >&2; exit 1; }

# The file list while a 1 GiB upload runs.
cat files/f*.bin >up.bin
"$make" up.strovo "$pw" 1 64 1
start_unlock up.strovo
curl -s -o /dev/null -H "X-TK-Token: $token" -F "f=@up.bin;filename=hoch.bin" "$base/api/upload" &
up=$!
: >lat.txt
while kill -0 "$up" 2>/dev/null; do
  curl -s -o /dev/null -w '%{time_total}\n' -H "X-TK-Token: $token" "$base/api/files" >>lat.txt
  sleep 0.05
done
wait "$up" || true
stop_unlock

echo "load: $(uptime)"
printf '%-44s %8s s\n' "strovo compact (1 GiB, half deleted)" "$best_compact" \
  "  of it at least: truncate of the freed space" "$best_cut" \
  "  and as many bytes written in place + fsync" "$best_floor" \
  "cp of the live half ($((live_bytes / 1048576)) MiB)" "$best_cp" \
  "cp + fsync of the live half" "$best_cps" \
  "strovo verify (1 GiB)" "$best_verify" \
  "strovo extract (1 GiB) into memory" "$best_extract"
echo "compaction wrote $moved bytes ($((moved / 1048576)) MiB); floor = that many written in place + fsync, plus the truncate"
echo "compacted file: $after bytes; live data $live_bytes + header and index $((4096 + 1048576)) + tags"
echo "compact runs:$all_compact s; cp runs:$all_cp s; cp + fsync runs:$all_cps s"
echo "medians: compact $(median "$all_compact"), cp $(median "$all_cp"), cp + fsync $(median "$all_cps")"
awk -v a="$best_compact" -v b="$best_cp" -v m="$(median "$ratios")" -v bs="$best_cps" -v ms="$(median "$ratios_s")" \
    -v c="$best_verify" -v d="$best_extract" -v f="$best_floor" -v t="$best_cut" 'BEGIN {
  printf "compact / floor                              %8.2f   (how near it is to what it cannot leave out)\n", a / (f + t)
  printf "compact / cp                                 %8.2f   (target <= 1.5; median of the runs'"'"' ratios %.2f)\n", a / b, m
  printf "compact / (cp + fsync)                       %8.2f   (target <= 1.5; median of the runs'"'"' ratios %.2f)\n", a / bs, ms
  printf "verify / extract                             %8.2f   (target <= 1.1)\n", c / d }'
sort -n lat.txt | awk '{ v[NR] = $1 } END {
  printf "list during the upload: %d requests, median %.1f ms, max %.1f ms   (target < 50 ms)\n",
         NR, v[int((NR + 1) / 2)] * 1000, v[NR] * 1000 }'
