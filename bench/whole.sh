#!/usr/bin/env bash
# The programs as users meet them: every figure is a whole, fresh process
# (its start, its key derivation into memory new to the kernel, its flushes),
# timed next to its anchor in the same run. The runs of the two sides
# alternate (ours, anchor, ours, anchor, ...) so that a noisy neighbour hurts
# both alike; every row gives the best and the median of RUNS runs and their
# ratios ours / anchor (below 1 is faster). The processor model and the
# machine's load are printed with the table.
#
#   bench/whole.sh [build-dir]
#
# Environment: RUNS (5), SIZE_MIB (1024; the large file of add, extract,
# download and upload), FILES (5000; files of 1 KiB in the packed tree),
# ROWS (all of: argon2 pack file transfer), WORK (a fresh /tmp folder),
# PACK_RUNS (3 x RUNS; pack and unpack take a second or two, and their row
# is a difference of two timed commands, so it needs more runs to settle).
#
# Rows and anchors:
#   unlock, 4 lanes  `strovo list` of an empty container with the default
#                    Argon2id cost (t=3, 64 MiB, 4 lanes) against the argon2
#                    command with the same parameters
#   unlock, 1 lane   the same with one lane (the container comes from
#                    bench_make_container; `strovo create` always takes 4)
#   pack             `strovo pack` of FILES x 1 KiB in 50 folders, minus
#                    `strovo create` (its key derivations and first flushes),
#                    against `tar cf - | age -r KEY > FILE`
#   unpack           `strovo unpack` of that container, minus `strovo list`
#                    (the opening), against `age -d | tar xf -`
#   add              `strovo add` of one SIZE_MIB file into an empty
#                    container against cp and an fsync of the copy (`sync FILE`)
#   extract          `strovo extract` of it against cp
#   download         a download of that entry through strovo-unlock with
#                    curl against `strovo extract`
#   upload           an upload of the file (multipart/form-data) through
#                    strovo-unlock with curl against `strovo add`
# Floors, rows that show how far a target can be reached at all (their
# target is that of the row they bound; "over" there means that row's
# target is out of reach of this machine):
#   floor: add - list, extract - list
#                    `strovo add` and `strovo extract` less `strovo list` of
#                    the same container (its opening and key derivation,
#                    which the anchor does not have) against cp + fsync
#                    and cp
#   floor: AES-GCM open / seal, 1 thread
#                    bench_gcm_floor: AES-256-GCM of SIZE_MIB chunks of 1 MiB
#                    on one thread through the container's own AEAD, nothing
#                    read or written, against cp (extract's target) and
#                    cp + fsync (add's); extract and add each run their
#                    crypto on one thread beside the one that moves the bytes
#   floor: plain GET the download through bench_plain_http (the same HTTP
#                    library and settings, a plain file, no container, no
#                    encryption) with curl against `strovo extract`
#   floor: plain POST
#                    the upload through bench_plain_http (the file part is
#                    written to a plain file and flushed) against `strovo add`
# The unlock program is unlocked once before its transfers (through
# -password-stdin); add and extract derive their key in every run, as when
# a user runs them. Sources sit in the page cache for both sides; written
# files are removed and `sync` runs before every timed command; before each
# that writes the large file, fresh_pages (below) evens out the memory.
#
# Needs: argon2 (Debian package argon2), age, age-keygen, tar, curl, and the
# targets strovo, strovo-unlock, bench_make_container and (for the transfer
# rows) bench_plain_http built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${STROVO_BUILD_DIR:-$root/build}}"
[ -d "$build" ] && build="$(cd "$build" && pwd)"
strovo="$build/strovo"
unlock="$build/strovo-unlock"
mkc="$build/bench/bench_make_container"
plain="$build/bench/bench_plain_http"
gcm="$build/bench/bench_gcm_floor"
RUNS="${RUNS:-5}"
SIZE_MIB="${SIZE_MIB:-1024}"
FILES="${FILES:-5000}"
ROWS="${ROWS:-argon2 pack file transfer}"
for p in "$strovo" "$unlock" "$mkc"; do
  [ -x "$p" ] || { echo "no $p; build the strovo, strovo-unlock and bench_make_container targets first" >&2; exit 1; }
done
for c in argon2 age age-keygen tar curl; do
  command -v "$c" >/dev/null || { echo "$c needed (apt-get install argon2 age tar curl)" >&2; exit 1; }
done
want() { [[ " $ROWS " == *" $1 "* ]]; }
if want transfer; then
  [ -x "$plain" ] || { echo "no $plain; build the bench_plain_http target first" >&2; exit 1; }
fi
if want file; then
  [ -x "$gcm" ] || { echo "no $gcm; build the bench_gcm_floor target first" >&2; exit 1; }
fi

work="${WORK:-$(mktemp -d /tmp/strovo-whole.XXXXXX)}"
mkdir -p "$work"
pid=""
ppid_plain=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$ppid_plain" ]; then kill "$ppid_plain" 2>/dev/null || true; wait "$ppid_plain" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
pw="Bench-Passwort 1"
results="$work/results"
: >"$results"

cpu_model() {
  local m
  m="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)"
  [ -n "$m" ] || m="$(lscpu 2>/dev/null | sed -n 's/^Model name:[[:space:]]*//p' | head -1)"
  echo "${m:-unknown}, $(nproc) logical processors"
}
load() { uptime | sed 's/.*load average/load average/'; }

# t VAR CMD...: "wall cpu" of CMD (standard output discarded) into VAR: its
# wall-clock seconds and the processor seconds (user + system) of it and its
# children, a figure that a busy machine disturbs less.
t() {
  local -n _out="$1"
  shift
  local a b c
  a=$EPOCHREALTIME
  /usr/bin/time -o "$work/.cpu" -f "%U %S" "$@" >/dev/null
  b=$EPOCHREALTIME
  c=$(tail -1 "$work/.cpu")
  _out=$(awk -v a="$a" -v b="$b" -v c="$c" 'BEGIN { split(c, x, " "); printf "%.4f %.2f", b - a, x[1] + x[2] }')
}
# sh_t VAR SCRIPT: the same for a shell pipeline.
sh_t() { t "$1" bash -c "$2"; }
# plus_cpu VAR SECONDS: adds SECONDS to the processor time in VAR.
plus_cpu() {
  local -n _v="$1"
  _v=$(awk -v v="$_v" -v d="$2" 'BEGIN { split(v, x, " "); printf "%.4f %.2f", x[1], x[2] + d }')
}
# cpu_of PID: user + system seconds of a running process.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($14 + $15) / t }' "/proc/$1/stat"; }

# fresh_pages: writes and drops SIZE_MIB of page cache right before a timed
# command that writes the large file, so that both sides of a row find
# memory that was just in use. A virtual machine that hands freed memory
# back to its host makes pages freed long before slow to touch again, and
# the side that happened to find them so would lose for a reason of the
# machine. The file is removed before the system writes it back.
fresh_pages() {
  head -c "$((SIZE_MIB * 1024 * 1024))" /dev/zero >"$work/.pages"
  rm -f "$work/.pages"
  sync
}

# stats FILE COLUMN: "best median" of that column of FILE.
stats() {
  awk -v c="$2" '{ print $c }' "$1" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f %.4f\n", v[1], m }'
}

# row NAME OURS-FILE MINUS-FILE ANCHOR-FILE ANCHOR-NAME TARGET: one result
# line. With a MINUS-FILE (else "") the best figure of ours is OURS' best
# less MINUS' best, and the medians are those of the runs' differences
# (line i of OURS less line i of MINUS: the two ran one after the other),
# so that a drift of the load or of the disk's flushes between runs falls
# on both sides of each pair. (The best of the differences would flatter:
# it picks the run whose MINUS was slowest.)
row() {
  local name="$1" ours="$2" minus="$3" anchor="$4" aname="$5" target="$6" ob om oc mb ab am ac x
  read -r ob om < <(stats "$ours" 1)
  read -r x oc < <(stats "$ours" 2)
  if [ -n "$minus" ]; then
    read -r mb x < <(stats "$minus" 1)
    ob=$(awk -v a="$ob" -v b="$mb" 'BEGIN { printf "%.4f", a - b }')
    paste -d ' ' "$ours" "$minus" | awk '{ printf "%.4f %.4f\n", $1 - $3, $2 - $4 }' >"$ours.paired"
    read -r x om < <(stats "$ours.paired" 1)
    read -r x oc < <(stats "$ours.paired" 2)
  fi
  read -r ab am < <(stats "$anchor" 1)
  read -r x ac < <(stats "$anchor" 2)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$ob" "$om" "$oc" "$aname" "$ab" "$am" "$ac" "$target" >>"$results"
}

echo "processor: $(cpu_model)" >&2
echo "at start: $(load)" >&2

# ---- unlock: strovo list against the argon2 command --------------------------
if want argon2; then
  "$strovo" create c4.strovo "$pw" >/dev/null
  "$mkc" c1.strovo "$pw" 1
  salt="strovo-bench-salt-32-bytes-long!"
  : >l4; : >a4; : >l1; : >a1
  for _ in $(seq "$RUNS"); do
    t s "$strovo" list c4.strovo "$pw"; echo "$s" >>l4
    sh_t s "printf %s '$pw' | argon2 '$salt' -id -t 3 -k 65536 -p 4 -r"; echo "$s" >>a4
    t s "$strovo" list c1.strovo "$pw"; echo "$s" >>l1
    sh_t s "printf %s '$pw' | argon2 '$salt' -id -t 3 -k 65536 -p 1 -r"; echo "$s" >>a1
  done
  row "unlock (list), 4 lanes" l4 "" a4 "argon2 -p 4" 0.6
  row "unlock (list), 1 lane" l1 "" a1 "argon2 -p 1" 0.7
fi

# ---- pack and unpack against tar with age --------------------------------------
if want pack; then
  echo "preparing $FILES files of 1 KiB ..." >&2
  mkdir -p tree
  for d in $(seq 0 49); do mkdir -p "tree/d$d"; done
  head -c "$((FILES * 1024))" /dev/urandom | split -a 5 -d -b 1024 - tree/f.
  i=0
  for f in tree/f.*; do mv "$f" "tree/d$((i % 50))/${f#tree/}.bin"; i=$((i + 1)); done
  age-keygen -o key.txt 2>/dev/null
  recipient="$(age-keygen -y key.txt)"
  : >pk; : >cr; : >ta; : >up; : >li; : >at
  for _ in $(seq "${PACK_RUNS:-$((3 * RUNS))}"); do
    rm -f e.strovo; sync
    t s "$strovo" create e.strovo "$pw"; echo "$s" >>cr
    rm -f p.strovo; sync
    t s "$strovo" pack tree p.strovo "$pw"; echo "$s" >>pk
    rm -f t.age; sync
    sh_t s "tar cf - tree | age -r $recipient > t.age"; echo "$s" >>ta
    rm -rf out-s; sync
    t s "$strovo" unpack p.strovo "$pw" out-s; echo "$s" >>up
    t s "$strovo" list p.strovo "$pw"; echo "$s" >>li
    rm -rf out-a; mkdir out-a; sync
    sh_t s "age -d -i key.txt t.age | tar xf - -C out-a"; echo "$s" >>at
  done
  diff -r tree out-s >/dev/null || { echo "unpack: the files differ" >&2; exit 1; }
  diff -r tree out-a/tree >/dev/null || { echo "tar | age: the files differ" >&2; exit 1; }
  rm -rf out-s out-a e.strovo
  row "pack $FILES x 1 KiB - create" pk cr ta "tar, age -r" 1.0
  row "unpack of it - list" up li at "age -d, tar x" 1.0
fi

# ---- add and extract against cp -------------------------------------------------
if want file || want transfer; then
  echo "preparing a ${SIZE_MIB} MiB file ..." >&2
  head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >big.bin
  cat big.bin >/dev/null
fi
if want file; then
  : >ad; : >cs; : >ex; : >cp; : >li2; : >go; : >gs
  for _ in $(seq "$RUNS"); do
    rm -rf f.strovo; "$strovo" create f.strovo "$pw" >/dev/null; fresh_pages
    t s "$strovo" add f.strovo "$pw" big.bin; echo "$s" >>ad
    rm -f copy.bin; fresh_pages
    sh_t s "cp big.bin copy.bin && sync copy.bin"; echo "$s" >>cs
    rm -f copy.bin; fresh_pages
    t s "$strovo" extract f.strovo "$pw" out; echo "$s" >>ex
    t s "$strovo" list f.strovo "$pw"; echo "$s" >>li2
    cmp -s big.bin out/big.bin || { echo "extract: the bytes differ" >&2; exit 1; }
    rm -rf out; fresh_pages
    sh_t s "cp big.bin copy.bin"; echo "$s" >>cp
    t s "$gcm" open "$SIZE_MIB"; echo "$s" >>go
    t s "$gcm" seal "$SIZE_MIB"; echo "$s" >>gs
  done
  rm -rf f.strovo out copy.bin
  row "add ${SIZE_MIB} MiB" ad "" cs "cp + fsync" 1.1
  row "extract ${SIZE_MIB} MiB" ex "" cp "cp" 1.0
  row "floor: add - list" ad li2 cs "cp + fsync" 1.1
  row "floor: extract - list" ex li2 cp "cp" 1.0
  row "floor: AES-GCM open, 1 thread" go "" cp "cp" 1.0
  row "floor: AES-GCM seal, 1 thread" gs "" cs "cp + fsync" 1.1
fi

# ---- downloads and uploads through strovo-unlock --------------------------------
if want transfer; then
  mkdir -p stick/.trelk
  "$strovo" create stick/.trelk/s.strovo "$pw" >/dev/null
  "$strovo" add stick/.trelk/s.strovo "$pw" big.bin >/dev/null
  cp stick/.trelk/s.strovo ex.strovo
  printf '%s\n' "$pw" | "$unlock" -no-browser -password-stdin -f stick/.trelk/s.strovo >unlock.out 2>unlock.err &
  pid=$!
  for _ in $(seq 300); do grep -q '^Oberfläche: ' unlock.out 2>/dev/null && break; sleep 0.1; done
  grep -q '^Entsperrt\.$' unlock.out || { cat unlock.out unlock.err >&2; echo "unlock failed" >&2; exit 1; }
  base="$(sed -n 's|^Oberfläche: \(http://127\.0\.0\.1:[0-9]*\)/?t=.*|\1|p' unlock.out)"
  token="$(sed -n 's|^Oberfläche: .*?t=\([0-9a-f]*\)$|\1|p' unlock.out)"
  id="$(curl -s -H "X-TK-Token: $token" "$base/api/files" | grep -o '"id":"[0-9a-f]*"' | head -1 | cut -d'"' -f4)"
  "$plain" big.bin plain-up.bin >plain.out 2>plain.err &
  ppid_plain=$!
  for _ in $(seq 100); do grep -q '^port ' plain.out 2>/dev/null && break; sleep 0.1; done
  pbase="http://127.0.0.1:$(sed -n 's/^port //p' plain.out)"
  [ "$pbase" != "http://127.0.0.1:" ] || { cat plain.err >&2; echo "bench_plain_http failed" >&2; exit 1; }
  : >dl; : >ex2; : >ul; : >ad2; : >pg; : >pp
  for i in $(seq "$RUNS"); do
    rm -f dl.bin; fresh_pages
    c0=$(cpu_of "$pid")
    t s curl -sS -f -o dl.bin -H "X-TK-Token: $token" "$base/api/file/$id"
    plus_cpu s "$(awk -v a="$c0" -v b="$(cpu_of "$pid")" 'BEGIN { print b - a }')"; echo "$s" >>dl
    cmp -s big.bin dl.bin || { echo "download: the bytes differ" >&2; exit 1; }
    rm -rf dl.bin out; fresh_pages
    t s "$strovo" extract ex.strovo "$pw" out; echo "$s" >>ex2
    cmp -s big.bin out/big.bin || { echo "extract: the bytes differ" >&2; exit 1; }
    rm -rf out; fresh_pages
    c0=$(cpu_of "$ppid_plain")
    t s curl -sS -f -o dl.bin "$pbase/file"
    plus_cpu s "$(awk -v a="$c0" -v b="$(cpu_of "$ppid_plain")" 'BEGIN { print b - a }')"; echo "$s" >>pg
    cmp -s big.bin dl.bin || { echo "plain GET: the bytes differ" >&2; exit 1; }
    rm -f dl.bin; fresh_pages
    c0=$(cpu_of "$pid")
    t s curl -sS -o answer.json -H "X-TK-Token: $token" -F "f=@big.bin;filename=hoch-$i.bin" "$base/api/upload"
    plus_cpu s "$(awk -v a="$c0" -v b="$(cpu_of "$pid")" 'BEGIN { print b - a }')"
    [ "$(cat answer.json)" = '{"ok":true}' ] || { echo "upload: $(cat answer.json)" >&2; exit 1; }
    echo "$s" >>ul
    rm -f a.strovo; "$strovo" create a.strovo "$pw" >/dev/null; fresh_pages
    t s "$strovo" add a.strovo "$pw" big.bin; echo "$s" >>ad2
    rm -f plain-up.bin; fresh_pages
    c0=$(cpu_of "$ppid_plain")
    t s curl -sS -o answer.json -F "f=@big.bin;filename=hoch-$i.bin" "$pbase/upload"
    plus_cpu s "$(awk -v a="$c0" -v b="$(cpu_of "$ppid_plain")" 'BEGIN { print b - a }')"
    [ "$(cat answer.json)" = '{"ok":true}' ] || { echo "plain POST: $(cat answer.json)" >&2; exit 1; }
    cmp -s big.bin plain-up.bin || { echo "plain POST: the bytes differ" >&2; exit 1; }
    echo "$s" >>pp
  done
  kill "$ppid_plain" 2>/dev/null || true
  wait "$ppid_plain" 2>/dev/null || true
  ppid_plain=""
  rm -f plain-up.bin
  curl -s -X POST -H "X-TK-Token: $token" "$base/api/lock" >/dev/null || true
  wait "$pid" || true
  pid=""
  row "download ${SIZE_MIB} MiB (unlock)" dl "" ex2 "strovo extract" 1.2
  row "upload ${SIZE_MIB} MiB (unlock)" ul "" ad2 "strovo add" 1.2
  row "floor: plain GET" pg "" ex2 "strovo extract" 1.2
  row "floor: plain POST" pp "" ad2 "strovo add" 1.2
fi

# ---- the table ----------------------------------------------------------------------
echo
echo "whole processes, wall clock in seconds, best and median of $RUNS interleaved runs"
echo "processor: $(cpu_model)"
echo "at end:    $(load)"
printf '%-30s %7s %7s %6s   %-15s %7s %7s %6s   %6s %6s %6s %7s\n' "ours" "best" "median" "CPU" "anchor" "best" \
  "median" "CPU" "ratio" "(med)" "(CPU)" "target"
while IFS=$'\t' read -r name ob om oc aname ab am ac target; do
  awk -v n="$name" -v ob="$ob" -v om="$om" -v oc="$oc" -v an="$aname" -v ab="$ab" -v am="$am" -v ac="$ac" -v tg="$target" 'BEGIN {
    rb = ob / ab; rm = om / am; rc = (ac > 0) ? oc / ac : 0
    printf "%-30s %7.3f %7.3f %6.2f   %-15s %7.3f %7.3f %6.2f   %5.2fx %5.2fx %5.2fx  <=%.1fx%s\n", n, ob, om, oc, an, ab, am, ac,
      rb, rm, rc, tg, (rb <= tg ? "" : "  over") }'
done <"$results"
echo "best: ratio of the best times; (med): of the medians; (CPU): of the median processor times (user + system"
echo "of the process and its children; for a transfer curl's and the unlock program's together)."
