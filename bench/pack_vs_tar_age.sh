#!/usr/bin/env bash
# pack and unpack next to tar and age on the same trees:
#   A: 5,000 files of 1 KiB (in 50 folders)   B: 20 files of 50 MiB
# The key derivation of pack and unpack (default Argon2id cost) is measured
# on an empty folder and an empty container and subtracted. Every figure is
# the best of $RUNS runs. Prints the times and the ratios strovo / tar+age.
#
#   bench/pack_vs_tar_age.sh [build-dir]     (RUNS=3, WORK=/tmp/... to change)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${STROVO_BUILD_DIR:-$root/build}}"
strovo="$build/strovo"
RUNS="${RUNS:-3}"
[ -x "$strovo" ] || { echo "no $strovo; build the strovo target first" >&2; exit 1; }
command -v age >/dev/null && command -v tar >/dev/null || { echo "age and tar needed" >&2; exit 1; }

work="${WORK:-$(mktemp -d /tmp/strovo-bench.XXXXXX)}"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

now() { date +%s%N; }
# best_of CMD...: the fastest of $RUNS runs in seconds; $PREP runs before each.
best_of() {
  local best="" t0 t1 d
  for _ in $(seq "$RUNS"); do
    eval "${PREP:-true}"
    sync
    t0=$(now)
    eval "$@" >/dev/null
    t1=$(now)
    d=$(( t1 - t0 ))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  awk -v n="$best" 'BEGIN { printf "%.3f", n / 1e9 }'
}

echo "making the trees in $work ..."
mkdir -p A B empty
for d in $(seq -w 1 50); do
  mkdir -p "A/d$d"
  for f in $(seq -w 1 100); do head -c 1024 /dev/urandom > "A/d$d/f$f.bin"; done
done
for f in $(seq -w 1 20); do head -c $((50 << 20)) /dev/urandom > "B/f$f.bin"; done

age-keygen -o key.txt 2>/dev/null
recipient=$(age-keygen -y key.txt)
pw=bench-passwort

# The fixed cost: pack of an empty folder, unpack of an empty container.
PREP='rm -f e.strovo' kdfPack=$(best_of "'$strovo' pack empty e.strovo $pw")
"$strovo" pack empty e.strovo "$pw" >/dev/null
PREP='rm -rf eout' kdfUnpack=$(best_of "'$strovo' unpack e.strovo $pw eout")

printf '\nfixed cost (key derivation, empty container): pack %ss, unpack %ss\n\n' "$kdfPack" "$kdfUnpack"
printf '%-6s %-7s %10s %10s %10s %8s\n' tree dir strovo-raw strovo tar+age ratio
for t in A B; do
  PREP="rm -f $t.strovo" pRaw=$(best_of "'$strovo' pack $t $t.strovo $pw")
  PREP="rm -f $t.age" pAge=$(best_of "tar cf - $t | age -r $recipient > $t.age")
  PREP="rm -rf out-s && mkdir out-s" uRaw=$(best_of "'$strovo' unpack $t.strovo $pw out-s")
  PREP="rm -rf out-a && mkdir out-a" uAge=$(best_of "age -d -i key.txt $t.age | tar xf - -C out-a")
  # Both sides give back the same files.
  diff -r "$t" "out-s" >/dev/null || { echo "unpack of $t differs" >&2; exit 1; }
  diff -r "$t" "out-a/$t" >/dev/null || { echo "tar of $t differs" >&2; exit 1; }
  awk -v t="$t" -v raw="$pRaw" -v k="$kdfPack" -v a="$pAge" \
    'BEGIN { s = raw - k; printf "%-6s %-7s %10.3f %10.3f %10.3f %7.2fx\n", t, "pack", raw, s, a, s / a }'
  awk -v t="$t" -v raw="$uRaw" -v k="$kdfUnpack" -v a="$uAge" \
    'BEGIN { s = raw - k; printf "%-6s %-7s %10.3f %10.3f %10.3f %7.2fx\n", t, "unpack", raw, s, a, s / a }'
  rm -rf out-s out-a "$t.strovo" "$t.age"
done
echo
echo "strovo = strovo-raw minus the fixed cost; target: ratio <= 1.5"
