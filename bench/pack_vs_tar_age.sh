#!/usr/bin/env bash
# pack and unpack next to tar and age on the same trees:
#   A: 5,000 files of 1 KiB (in 50 folders)   B: 20 files of 50 MiB
# pack and unpack run with the default Argon2id cost (the tool has no other);
# their fixed cost -- key derivation and the empty container -- is measured
# as pack of an empty folder and unpack of an empty container and
# subtracted. Every figure is the best of $RUNS runs, wall-clock time and
# CPU time (user + system) each. pack ends with a flush to stable storage,
# tar and age do not; the last line shows tar+age with a flush of its output
# for comparison.
#
#   bench/pack_vs_tar_age.sh [build-dir]     (RUNS=5, WORK=/tmp/... to change)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${STROVO_BUILD_DIR:-$root/build}}"
[ -d "$build" ] && build="$(cd "$build" && pwd)"  # the runs happen in the work folder
strovo="$build/strovo"
RUNS="${RUNS:-5}"
[ -x "$strovo" ] || { echo "no $strovo; build the strovo target first" >&2; exit 1; }
for tool in age age-keygen tar; do
  command -v "$tool" >/dev/null || { echo "$tool needed (Debian packages age and tar)" >&2; exit 1; }
done

work="${WORK:-$(mktemp -d /tmp/strovo-bench.XXXXXX)}"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

# best PREP CMD: runs PREP (untimed) and CMD $RUNS times; prints the best
# wall time and the best CPU time in seconds.
best() {
  local prep="$1" cmd="$2" bw="" bc="" w c
  for _ in $(seq "$RUNS"); do
    eval "$prep"
    sync
    /usr/bin/time -o "$work/.time" -f "%e %U %S" bash -c "$cmd" >/dev/null 2>&1 || { echo "failed: $cmd" >&2; exit 1; }
    read -r w c < <(tail -1 "$work/.time" | awk '{ printf "%s %.3f\n", $1, $2 + $3 }')
    bw=$(awk -v a="$w" -v b="${bw:-1e9}" 'BEGIN { print (a < b) ? a : b }')
    bc=$(awk -v a="$c" -v b="${bc:-1e9}" 'BEGIN { print (a < b) ? a : b }')
  done
  echo "$bw $bc"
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

read -r kpW kpC < <(best "rm -f e.strovo" "'$strovo' pack empty e.strovo $pw")
"$strovo" pack empty e.strovo "$pw" >/dev/null
read -r kuW kuC < <(best "rm -rf eout" "'$strovo' unpack e.strovo $pw eout")
printf '\nfixed cost (key derivation, empty container), wall/cpu: pack %s/%s s, unpack %s/%s s\n\n' \
  "$kpW" "$kpC" "$kuW" "$kuC"

printf '%-5s %-7s | %9s %9s %9s %7s | %9s %9s %7s\n' tree dir strovo-raw strovo tar+age ratio \
  strovo-cpu t+a-cpu ratio
row() {  # tree dir rawW rawC fixedW fixedC anchorW anchorC
  awk -v t="$1" -v d="$2" -v rw="$3" -v rc="$4" -v fw="$5" -v fc="$6" -v aw="$7" -v ac="$8" 'BEGIN {
    sw = rw - fw; sc = rc - fc
    printf "%-5s %-7s | %9.3f %9.3f %9.3f %6.2fx | %9.3f %9.3f %6.2fx\n", t, d, rw, sw, aw, sw / aw, sc, ac, sc / ac }'
}
flushed=""
for t in A B; do
  read -r pW pC < <(best "rm -f $t.strovo" "'$strovo' pack $t $t.strovo $pw")
  read -r aW aC < <(best "rm -f $t.age" "tar cf - $t | age -r $recipient > $t.age")
  read -r asW asC < <(best "rm -f $t.age" "tar cf - $t | age -r $recipient > $t.age && sync $t.age")
  read -r uW uC < <(best "rm -rf out-s && mkdir out-s" "'$strovo' unpack $t.strovo $pw out-s")
  read -r dW dC < <(best "rm -rf out-a && mkdir out-a" "age -d -i key.txt $t.age | tar xf - -C out-a")
  # Both give back the same files.
  diff -r "$t" out-s >/dev/null || { echo "unpack of $t differs" >&2; exit 1; }
  diff -r "$t" "out-a/$t" >/dev/null || { echo "tar of $t differs" >&2; exit 1; }
  row "$t" pack "$pW" "$pC" "$kpW" "$kpC" "$aW" "$aC"
  row "$t" unpack "$uW" "$uC" "$kuW" "$kuC" "$dW" "$dC"
  flushed+=$(awk -v t="$t" -v rw="$pW" -v fw="$kpW" -v aw="$asW" \
    'BEGIN { printf "  %s: pack %.3f s, tar+age+flush %.3f s, ratio %.2fx\n", t, rw - fw, aw, (rw - fw) / aw }')$'\n'
  rm -rf out-s out-a "$t.strovo" "$t.age"
done
printf '\nstrovo = strovo-raw minus the fixed cost; target: ratio <= 1.5 (wall clock)\n'
printf 'pack against tar+age with its output flushed to stable storage as pack does:\n%s' "$flushed"
