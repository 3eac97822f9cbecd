#!/usr/bin/env bash
# The real-media lab: the host-built strovo against real FAT32 and exFAT file
# systems in a virtual machine, with device-mapper standing in for a stick
# that fills up, turns read-only or fails under some sectors.
#
#   bash scripts/media-lab.sh [SCENARIO...]    default: every scenario
#
# Scenarios: fat32 exfat full fullupload readonly readerror pull pulldelete
# limit4g (see guest_* below).
# QEMU (TCG, no network card) boots Debian's own kernel with a small busybox
# initramfs built here; the guest sees this machine's root read-only over 9p
# under a tmpfs overlay, so it runs the programs of the build folder
# (STROVO_BUILD_DIR, default build/) and this machine's mkfs, dmsetup and
# coreutils. Each scenario gets blank disk images as virtio disks and makes
# its file system inside. The guest prints one line per scenario on the
# serial console; this script prints PASS or FAIL for each and exits
# non-zero when any failed or did not report.
#
# What the media showed (Debian 12, kernel 6.1, TCG on two cores shared
# with other builds, load 3 to 6): all nine scenarios in 6 min 19 s, 19 to
# 70 s each, of which about 10 to 19 s is the machine's start. The FAT
# attribute ioctl works on vfat; exFAT's driver in this kernel has no ioctl
# but FITRIM (FAT_IOCTL_GET_ATTRIBUTES gives ENOTTY) and no other way to set
# hidden or system, so there only the .hidden list hides.
#
# Needs (scripts/setup.sh --test installs them): linux-image-amd64,
# qemu-system-x86, busybox-static, dosfstools, exfatprogs, dmsetup, a C
# compiler. Runs as root: Debian's /boot/vmlinuz-* is readable by root only.
set -euo pipefail

# ---------------------------------------------------------------- guest side
# Everything below guest_main runs inside the virtual machine, as root, in
# the overlay of the host's root.

LAB_PW="Labor-Passwort-fuer-echte-Medien"
LAB_FAILS=/tmp/lab-fails

say() { echo "LAB: $*" >/dev/console 2>/dev/null || echo "LAB: $*"; }

# check DESCRIPTION COMMAND...: runs the command; a failure marks the
# running scenario failed and prints what failed.
check() {
  local what="$1"; shift
  if ! "$@" >>"$LAB_LOG" 2>&1; then
    say "  check failed: $what"
    echo "$what" >>"$LAB_FAILS"
  fi
}

# A disk as a blank medium: vfat (FAT32) or exfat on $2, mounted at $3.
make_medium() {
  local kind="$1" dev="$2" mnt="$3"
  mkdir -p "$mnt"
  case "$kind" in
    fat32) mkfs.vfat -F 32 -n LAB "$dev" >>"$LAB_LOG" 2>&1 ;;
    exfat) mkfs.exfat -L LAB "$dev" >>"$LAB_LOG" 2>&1 ;;
  esac
  mount -t "${kind/fat32/vfat}" "$dev" "$mnt"
}

# Random bytes of a given size in KiB.
random_file() { head -c "$(( $2 * 1024 ))" /dev/urandom >"$1"; }

fake_payload() {
  local p="$1"
  mkdir -p "$p"
  printf 'MZ lab\n' >"$p/Entsperren-Windows.exe"
  cp "$LAB_BUILD/strovo-unlock" "$p/Entsperren-Linux"
  printf 'Labor\n' >"$p/LIESMICH.txt"
}

# Provision, check the FAT marks, round trip through add and extract with
# the file system remounted in between (the reads come from the medium).
roundtrip() {
  local kind="$1" dev="$2" mnt=/mnt/$1 w=/tmp/$1
  make_medium "$kind" "$dev" "$mnt"
  mkdir -p "$w/in"
  fake_payload "$w/payload"
  check "provision on $kind" "$LAB_BUILD/strovo" provision -drive "$mnt" -label Labor -payload "$w/payload" -password "$LAB_PW"
  local c="$mnt/.trelk/Labor.strovo"
  check "container on $kind" test -s "$c"
  if [ "$kind" = fat32 ]; then
    # hidden (0x02) and system (0x04) on the stick folder and the root's
    # list; the visible programs keep neither.
    for p in "$mnt/.trelk" "$mnt/.hidden"; do
      check "hidden+system on $p" attr_has "$p" 6
    done
    check "Entsperren-Windows.exe stays visible" attr_lacks "$mnt/Entsperren-Windows.exe" 2
  else
    # exFAT: the kernel offers no attribute ioctl; provision must not mind.
    "$LAB_TOOL" attr "$mnt/.trelk" >"$w/attr" 2>&1 || true
    say "  exfat attributes: $(cat "$w/attr")"
  fi
  random_file "$w/in/gross.bin" 3072
  random_file "$w/in/klein.txt" 1
  : >"$w/in/leer"
  check "add on $kind" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/in/gross.bin" "$w/in/klein.txt" "$w/in/leer"
  umount "$mnt"
  echo 3 >/proc/sys/vm/drop_caches
  mount -t "${kind/fat32/vfat}" "$dev" "$mnt"
  check "extract on $kind" "$LAB_BUILD/strovo" extract "$c" "$LAB_PW" "$w/out"
  for f in gross.bin klein.txt leer; do
    check "$f intact on $kind" cmp "$w/in/$f" "$w/out/$f"
  done
  umount "$mnt"
  case "$kind" in
    fat32) check "fsck.vfat clean" fsck.vfat -n "$dev" ;;
    exfat) check "fsck.exfat clean" fsck.exfat -n "$dev" ;;
  esac
}

# dmsetup without udev: it makes the /dev/mapper nodes itself.
dm() {
  dmsetup "$@" >>"$LAB_LOG" 2>&1
  dmsetup mknodes >>"$LAB_LOG" 2>&1
}

# Extracts container $2 into $3 and compares each original file named
# after it with its extracted copy, byte for byte.
check_extract() {
  local what="$1" c="$2" out="$3" f cmd
  shift 3
  cmd="'$LAB_BUILD/strovo' extract '$c' '$LAB_PW' '$out'"
  for f in "$@"; do cmd="$cmd && cmp '$f' '$out/${f##*/}'"; done
  check "$what" sh -c "$cmd"
}

# The FAT32 medium $1 pulled and plugged in again at $2: what follows reads
# the disk, not the page cache.
replug() { umount "$2"; mount -t vfat "$1" "$2"; }

# The FAT32 medium $1 unmounted from $2; fsck must find it clean.
unplug_clean() {
  umount "$2"
  check "fsck.vfat clean" fsck.vfat -n "$1"
}

# /dev/vda behind a linear device-mapper table named lab, so that a
# scenario can swap in an error table later (a pulled or failing stick),
# with a blank FAT32 medium on it mounted at $1. LAB_SECTORS is the disk's
# size in sectors.
make_dm_medium() {
  LAB_SECTORS="$(blockdev --getsz /dev/vda)"
  dm create lab --table "0 $LAB_SECTORS linear /dev/vda 0"
  make_medium fat32 /dev/mapper/lab "$1"
}

attr_has() { local a; a="$("$LAB_TOOL" attr "$1")" || return 1; [ $(( a & $2 )) = "$2" ]; }
attr_lacks() { local a; a="$("$LAB_TOOL" attr "$1")" || return 1; [ $(( a & $2 )) = 0 ]; }

guest_fat32() { roundtrip fat32 /dev/vda; }
guest_exfat() { roundtrip exfat /dev/vda; }

# expect_fail DESCRIPTION TEXT COMMAND...: the command fails and its output
# holds TEXT.
expect_fail() {
  local what="$1" text="$2"; shift 2
  local out
  if out="$("$@" 2>&1)"; then
    say "  check failed: $what (succeeded)"
    echo "$what" >>"$LAB_FAILS"
  elif ! grep -qF -- "$text" <<<"$out"; then
    say "  check failed: $what: $out"
    echo "$what" >>"$LAB_FAILS"
  fi
  echo "$out" >>"$LAB_LOG"
}

# Disk full: an add bigger than the free space is refused with the German
# reason, and the container keeps its length and its entries.
guest_full() {
  local mnt=/mnt/full w=/tmp/full
  make_medium fat32 /dev/vda "$mnt"
  mkdir -p "$w"
  local c="$mnt/voll.strovo"
  check "create" "$LAB_BUILD/strovo" create "$c" "$LAB_PW"
  random_file "$w/a.bin" 512
  check "first add" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/a.bin"
  local before; before="$(stat -c %s "$c")"
  # (Sparse: the refusal comes before a byte of it is read.)
  truncate -s 48M "$w/gross.bin"
  expect_fail "add beyond the free space" "Nicht genug Platz auf dem Datenträger" \
    "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/gross.bin"
  check "length kept" test "$(stat -c %s "$c")" = "$before"
  # Fill the medium to its last cluster with a plain file: even a small add
  # is refused, and the container still opens with its entries.
  head -c 64M /dev/zero >"$mnt/fueller" 2>/dev/null || true
  random_file "$w/b.bin" 256
  expect_fail "add on a full medium" "Nicht genug Platz auf dem Datenträger" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/b.bin"
  rm -f "$mnt/fueller"
  replug /dev/vda "$mnt"
  check "opens after" "$LAB_BUILD/strovo" list "$c" "$LAB_PW"
  check_extract "first entry intact" "$c" "$w/out" "$w/a.bin"
  unplug_clean /dev/vda "$mnt"
}

# Disk full under an upload whose length nobody knows in advance (sent
# chunked): the write meets the real ENOSPC. The answer says so in German,
# the container keeps its length and the upload before it.
guest_fullupload() {
  local mnt=/mnt/fullup w=/tmp/fullup
  make_medium fat32 /dev/vda "$mnt"
  mkdir -p "$w" "$mnt/.trelk"
  local c="$mnt/.trelk/voll.strovo"
  "$LAB_BUILD/strovo" create "$c" "$LAB_PW" >>"$LAB_LOG"
  start_unlock "$c" "$w"
  random_file "$w/klein.bin" 512
  upload klein.bin
  check "first upload answered 200" grep -qx 200 "$w/status.klein.bin"
  local before
  before="$(stat -c %s "$c")"
  random_file "$w/gross.bin" $(( 48 * 1024 ))
  upload gross.bin -H 'Transfer-Encoding: chunked'
  say "  chunked upload beyond the free space: $(cat "$w/status.gross.bin") $(cat "$w/body.gross.bin" 2>/dev/null)"
  check "no 200 for what did not fit" test "$(cat "$w/status.gross.bin")" != 200
  check "the answer says the medium is full" grep -q "Datenträger ist voll" "$w/body.gross.bin"
  check "length kept" test "$(stat -c %s "$c")" = "$before"
  stop_unlock
  replug /dev/vda "$mnt"
  check_extract "first upload intact" "$c" "$w/out" "$w/klein.bin"
  check "nothing of the cut upload" test ! -e "$w/out/gross.bin"
  unplug_clean /dev/vda "$mnt"
}

# A read-only medium: mounted read-only, and a device-mapper table that is
# read-only under a read-write mount request.
guest_readonly() {
  local mnt=/mnt/ro w=/tmp/ro
  make_medium fat32 /dev/vda "$mnt"
  mkdir -p "$w"
  local c="$mnt/ro.strovo"
  check "create" "$LAB_BUILD/strovo" create "$c" "$LAB_PW"
  random_file "$w/a.bin" 64
  check "first add" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/a.bin"
  umount "$mnt"
  mount -t vfat -o ro /dev/vda "$mnt"
  expect_fail "add on a read-only mount" "schreibgeschützt" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/a.bin"
  check "list on a read-only mount" "$LAB_BUILD/strovo" list "$c" "$LAB_PW"
  check_extract "extract from a read-only mount" "$c" "$w/out1" "$w/a.bin"
  umount "$mnt"
  local sectors
  sectors="$(blockdev --getsz /dev/vda)"
  dm create labro --readonly --table "0 $sectors linear /dev/vda 0"
  mount -t vfat /dev/mapper/labro "$mnt" 2>>"$LAB_LOG" || mount -t vfat -o ro /dev/mapper/labro "$mnt"
  expect_fail "add on a read-only device" "schreibgeschützt" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/a.bin"
  check_extract "extract from a read-only device" "$c" "$w/out2" "$w/a.bin"
  umount "$mnt"
  dm remove labro
}

# A read error under one chunk of the middle entry: extract writes the
# entries before and after it, names it, and exits non-zero.
guest_readerror() {
  local mnt=/mnt/re w=/tmp/re
  make_dm_medium "$mnt"
  mkdir -p "$w"
  local c="$mnt/re.strovo"
  check "create" "$LAB_BUILD/strovo" create "$c" "$LAB_PW"
  for f in a b c; do random_file "$w/$f.bin" 2048; done
  # Entries are appended: b.bin's chunks lie between the container's
  # lengths before and after its add, and FIBMAP tells which sector holds
  # the middle of them.
  "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/a.bin" >>"$LAB_LOG"
  local l1 l2 s
  l1="$(stat -c %s "$c")"
  "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/b.bin" >>"$LAB_LOG"
  l2="$(stat -c %s "$c")"
  "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/c.bin" >>"$LAB_LOG"
  s="$("$LAB_TOOL" sector "$c" $(( (l1 + l2) / 2 )))"
  say "  b.bin between bytes $l1 and $l2; byte $(( (l1 + l2) / 2 )) at sector $s"
  umount "$mnt"
  dm suspend lab
  dm reload lab --table "0 $s linear /dev/vda 0
$s 8 error
$(( s + 8 )) $(( LAB_SECTORS - s - 8 )) linear /dev/vda $(( s + 8 ))"
  dm resume lab
  echo 3 >/proc/sys/vm/drop_caches
  mount -t vfat /dev/mapper/lab "$mnt"
  expect_fail "extract past the damaged entry" "b.bin" "$LAB_BUILD/strovo" extract "$c" "$LAB_PW" "$w/out"
  check "a.bin intact" cmp "$w/a.bin" "$w/out/a.bin"
  check "c.bin intact" cmp "$w/c.bin" "$w/out/c.bin"
  check "no partial b.bin under its own name" test ! -e "$w/out/b.bin"
  umount "$mnt"
  dm remove lab
}

# start_unlock CONTAINER WORKDIR: strovo-unlock on the container, unlocked
# at once; sets unlock_pid, base and token for upload. Files to upload and
# the answers (status.NAME, body.NAME) live in WORKDIR.
start_unlock() {
  uw="$2"
  printf '%s\n' "$LAB_PW" | "$LAB_BUILD/strovo-unlock" -f "$1" -no-browser -password-stdin >"$uw/unlock.out" 2>>"$LAB_LOG" &
  unlock_pid=$!
  local i
  for (( i = 0; i < 600; i++ )); do
    grep -q '^Oberfläche: ' "$uw/unlock.out" && break
    sleep 0.1
  done
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$uw/unlock.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$uw/unlock.out")"
  [ -n "$token" ]
}

stop_unlock() {
  kill -KILL "$unlock_pid" 2>/dev/null || true
  wait "$unlock_pid" 2>/dev/null || true
}

# upload NAME [CURL-ARGS...]: the file NAME of the work folder; never fails.
upload() {
  local name="$1"; shift
  curl -sS --max-time 300 -o "$uw/body.$name" -w '%{http_code}' -H "X-TK-Token: $token" \
    "$@" -F "f=@$uw/$name;filename=$name" "$base/api/upload" 2>>"$LAB_LOG" >"$uw/status.$name" || true
}

# A pull during an upload: strovo-unlock takes uploads, and while one is
# on its way the device turns into an error target, as a pulled stick does.
# Plugged in again, every upload that was answered 200 is there, byte for
# byte.
guest_pull() {
  local mnt=/mnt/pull w=/tmp/pull
  make_dm_medium "$mnt"
  mkdir -p "$w" "$mnt/.trelk"
  local c="$mnt/.trelk/pull.strovo"
  "$LAB_BUILD/strovo" create "$c" "$LAB_PW" >>"$LAB_LOG"
  start_unlock "$c" "$w"
  for i in 1 2 3; do
    random_file "$w/vorher$i.bin" 768
    upload "vorher$i.bin"
  done
  # The one cut short: slowed down so that the pull meets it mid-way.
  random_file "$w/mitten.bin" 4096
  upload mitten.bin --limit-rate 512K &
  local cpid=$!
  sleep 3
  dm suspend --noflush lab
  dm reload lab --table "0 $LAB_SECTORS error"
  dm resume lab
  wait "$cpid" || true
  random_file "$w/danach.bin" 64
  upload danach.bin
  stop_unlock
  for i in 1 2 3; do
    check "vorher$i.bin answered 200" grep -qx 200 "$w/status.vorher$i.bin"
  done
  say "  answers: mitten.bin $(cat "$w/status.mitten.bin") $(cat "$w/body.mitten.bin" 2>/dev/null), danach.bin $(cat "$w/status.danach.bin") $(cat "$w/body.danach.bin" 2>/dev/null)"
  umount "$mnt" 2>>"$LAB_LOG" || umount -l "$mnt"
  # Plugged in again.
  dm suspend lab
  dm reload lab --table "0 $LAB_SECTORS linear /dev/vda 0"
  dm resume lab
  echo 3 >/proc/sys/vm/drop_caches
  mount -t vfat /dev/mapper/lab "$mnt"
  check "opens after the pull" "$LAB_BUILD/strovo" list "$c" "$LAB_PW"
  "$LAB_BUILD/strovo" extract "$c" "$LAB_PW" "$w/out" >>"$LAB_LOG" 2>&1 || true
  for f in vorher1.bin vorher2.bin vorher3.bin mitten.bin danach.bin; do
    if grep -qx 200 "$w/status.$f"; then
      check "$f (answered 200) intact" cmp "$w/$f" "$w/out/$f"
    fi
  done
  umount "$mnt"
  dm remove lab
}

# A pull during a delete: the table turns to errors while the index is
# being rewritten. Plugged in again, the container opens with every other
# entry intact; the deleted one is gone when the delete was answered 200.
guest_pulldelete() {
  local mnt=/mnt/pd w=/tmp/pd
  make_dm_medium "$mnt"
  mkdir -p "$w" "$mnt/.trelk"
  local c="$mnt/.trelk/pd.strovo"
  "$LAB_BUILD/strovo" create "$c" "$LAB_PW" >>"$LAB_LOG"
  start_unlock "$c" "$w"
  local i
  for i in 1 2 3 4 5; do
    random_file "$w/e$i.bin" 256
    upload "e$i.bin"
    check "e$i.bin answered 200" grep -qx 200 "$w/status.e$i.bin"
  done
  curl -sS --max-time 60 -o "$w/files.json" -H "X-TK-Token: $token" "$base/api/files" 2>>"$LAB_LOG"
  local id
  id="$(grep -o '{"id":"[0-9a-f]*","name":"e3.bin"' "$w/files.json" | sed 's/{"id":"\([0-9a-f]*\)".*/\1/')"
  [ -n "$id" ]
  curl -sS --max-time 60 -o "$w/delete.body" -w '%{http_code}' -X POST -H "X-TK-Token: $token" \
    "$base/api/delete/$id" >"$w/delete.status" 2>>"$LAB_LOG" &
  local cpid=$!
  dm suspend --noflush lab
  dm reload lab --table "0 $LAB_SECTORS error"
  dm resume lab
  wait "$cpid" || true
  say "  delete during the pull: $(cat "$w/delete.status") $(cat "$w/delete.body" 2>/dev/null)"
  stop_unlock
  umount "$mnt" 2>>"$LAB_LOG" || umount -l "$mnt"
  dm suspend lab
  dm reload lab --table "0 $LAB_SECTORS linear /dev/vda 0"
  dm resume lab
  echo 3 >/proc/sys/vm/drop_caches
  mount -t vfat /dev/mapper/lab "$mnt"
  check "opens after the pull" "$LAB_BUILD/strovo" list "$c" "$LAB_PW"
  "$LAB_BUILD/strovo" extract "$c" "$LAB_PW" "$w/out" >>"$LAB_LOG" 2>&1 || true
  for i in 1 2 4 5; do
    check "e$i.bin intact" cmp "$w/e$i.bin" "$w/out/e$i.bin"
  done
  if grep -qx 200 "$w/delete.status"; then
    check "e3.bin gone after its delete was answered 200" test ! -e "$w/out/e3.bin"
  elif [ -e "$w/out/e3.bin" ]; then
    check "e3.bin intact when still there" cmp "$w/e3.bin" "$w/out/e3.bin"
  fi
  umount "$mnt"
  dm remove lab
}

# FAT32's largest file: an add that would take the container to 4 GiB is
# refused up front with the limit named.
guest_limit4g() {
  local mnt=/mnt/big w=/tmp/big
  make_medium fat32 /dev/vda "$mnt"
  mkdir -p "$w"
  local c="$mnt/gross.strovo"
  check "create" "$LAB_BUILD/strovo" create "$c" "$LAB_PW"
  truncate -s 4G "$w/vier.bin"
  expect_fail "add beyond 4 GiB" "4 GiB − 1 Byte" "$LAB_BUILD/strovo" add "$c" "$LAB_PW" "$w/vier.bin"
  check "opens after" "$LAB_BUILD/strovo" list "$c" "$LAB_PW"
  umount "$mnt"
}

guest_main() {
  LAB_BUILD="$1" LAB_TOOL="$2"; shift 2
  export LAB_BUILD LAB_TOOL
  local sc="$1"
  LAB_LOG="/tmp/lab-$sc.log"
  export DM_DISABLE_UDEV=1
  : >"$LAB_FAILS"
  local t0; t0="$(date +%s.%N)"
  # A step outside check and expect_fail that fails ends the scenario.
  # (Not under || or if: those would switch set -e off inside.)
  # The programs' progress lines go to the log, not the console.
  ( set -eE; trap 'say "  stopped: $BASH_COMMAND (line $LINENO)"' ERR; "guest_$sc" ) 2>>"$LAB_LOG"
  local rc=$?
  local t1; t1="$(date +%s.%N)"
  local secs; secs="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')"
  if [ "$rc" = 0 ] && ! [ -s "$LAB_FAILS" ]; then say "RESULT $sc PASS $secs"; else
    say "RESULT $sc FAIL $secs"
    sed 's/^/LAB:   | /' "$LAB_LOG" | tail -n 40 >/dev/console
  fi
}

if [ "${1:-}" = "--guest" ]; then
  shift
  set +e
  guest_main "$@"
  exit 0
fi

# ----------------------------------------------------------------- host side

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
self="$root/scripts/media-lab.sh"
build="$(cd "${STROVO_BUILD_DIR:-$root/build}" && pwd)"
all=(fat32 exfat full fullupload readonly readerror pull pulldelete limit4g)
if [ $# -gt 0 ]; then scenarios=("$@"); else scenarios=("${all[@]}"); fi
for s in "${scenarios[@]}"; do
  [[ " ${all[*]} " == *" $s "* ]] || { echo "media-lab: unknown scenario $s (known: ${all[*]})" >&2; exit 2; }
done
for p in strovo strovo-unlock; do
  [ -x "$build/$p" ] || { echo "media-lab: $build/$p missing; build it first" >&2; exit 2; }
done
for t in qemu-system-x86_64 cc; do
  command -v "$t" >/dev/null || { echo "media-lab: $t missing (scripts/setup.sh --test)" >&2; exit 2; }
done
[ -x /bin/busybox ] || { echo "media-lab: /bin/busybox missing (busybox-static)" >&2; exit 2; }
kernel="$(ls -1v /boot/vmlinuz-* 2>/dev/null | tail -n 1 || true)"
[ -n "$kernel" ] || { echo "media-lab: no kernel in /boot (linux-image-amd64)" >&2; exit 2; }
kver="${kernel#/boot/vmlinuz-}"
moddir="/lib/modules/$kver"
[ -f "$moddir/modules.dep" ] || { echo "media-lab: $moddir/modules.dep missing" >&2; exit 2; }

work="$(mktemp -d /tmp/strovo-media-lab.XXXXXX)"
[ -n "${LAB_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# The helper that reads FAT attributes and maps a file offset to its sector.
cat >"$work/labtool.c" <<'EOF'
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/msdos_fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0) { perror(argv[2]); return 1; }
  if (strcmp(argv[1], "attr") == 0) {
    uint32_t a = 0;
    if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) != 0) {
      printf("FAT_IOCTL_GET_ATTRIBUTES: %s\n", strerror(errno));
      return 1;
    }
    printf("%u\n", a);
    return 0;
  }
  if (strcmp(argv[1], "sector") == 0 && argc == 4) {
    long long off = atoll(argv[3]);
    int bsz = 0;
    if (ioctl(fd, FIGETBSZ, &bsz) != 0 || bsz <= 0) { perror("FIGETBSZ"); return 1; }
    int blk = (int)(off / bsz);
    if (ioctl(fd, FIBMAP, &blk) != 0 || blk == 0) { perror("FIBMAP"); return 1; }
    printf("%lld\n", (long long)blk * (bsz / 512) + (off % bsz) / 512);
    return 0;
  }
  return 2;
}
EOF
cc -O1 -o "$work/labtool" "$work/labtool.c"

# The initramfs: busybox, the modules for virtio, 9p, overlay, the file
# systems and device-mapper (dependencies first, from modules.dep), and an
# init that mounts the host's root and runs one scenario in it.
mkdir -p "$work/initrd/bin" "$work/initrd/modules"
cp /bin/busybox "$work/initrd/bin/busybox"
wanted=(virtio_pci virtio_blk 9pnet_virtio 9p overlay vfat exfat nls_cp437 nls_ascii nls_utf8 dm-mod dm-flakey)
declare -A seen=()
order=()
add_module() {
  local name="$1" line path dep
  line="$(grep -E "(^|/)$name\.ko(\.[a-z]+)?:" "$moddir/modules.dep" || true)"
  if [ -z "$line" ]; then
    # built into the kernel
    grep -qE "(^|/)$name\.ko" "$moddir/modules.builtin" && return 0
    echo "media-lab: module $name not in $moddir" >&2; exit 2
  fi
  path="${line%%:*}"
  [ -n "${seen[$path]:-}" ] && return 0
  seen[$path]=1
  # modules.dep lists a module's dependencies with the deepest last.
  local deps=(${line#*:})
  local i
  for (( i=${#deps[@]}-1; i>=0; i-- )); do
    dep="${deps[$i]}"
    dep="${dep##*/}"; dep="${dep%%.ko*}"
    add_module "$dep"
  done
  order+=("$path")
}
for m in "${wanted[@]}"; do add_module "$m"; done
: >"$work/initrd/modules/order"
for p in "${order[@]}"; do
  f="${p##*/}"
  case "$f" in
    *.ko) cp "$moddir/$p" "$work/initrd/modules/$f" ;;
    *.ko.xz) xz -dc "$moddir/$p" >"$work/initrd/modules/${f%.xz}"; f="${f%.xz}" ;;
    *.ko.zst) zstd -qdc "$moddir/$p" >"$work/initrd/modules/${f%.zst}"; f="${f%.zst}" ;;
  esac
  echo "$f" >>"$work/initrd/modules/order"
done

cat >"$work/initrd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /host /rw /newroot
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
for m in $(cat /modules/order); do insmod "/modules/$m" || echo "LAB: insmod $m failed" >/dev/console; done
set -- $(cat /proc/cmdline)
for a; do case "$a" in lab.*) eval "${a#lab.}" ;; esac; done
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144,cache=loose,ro host /host \
   && mount -t tmpfs -o mode=755 rw /rw && mkdir -p /rw/upper /rw/work \
   && mount -t overlay overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work /newroot; then
  for m in "proc proc /newroot/proc" "sysfs sys /newroot/sys" "devtmpfs dev /newroot/dev" "tmpfs run /newroot/run"; do
    set -- $m
    mount -t "$1" "$2" "$3" || echo "LAB: mount $3 failed" >/dev/console
  done
  mkdir -p /newroot/mnt
  chroot /newroot /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    /bin/bash "$script" --guest "$build" "$tool" "$scenario" </dev/console >/dev/console 2>&1
else
  echo "LAB: RESULT $scenario FAIL 0 (no host root)" >/dev/console
fi
sync
poweroff -f
EOF
chmod 755 "$work/initrd/init"
(cd "$work/initrd" && find . | cpio -o -H newc --quiet | gzip -1 >"$work/initrd.gz")

# One machine per scenario: each gets a blank disk and a clean state.
declare -A size=([fat32]=128M [exfat]=128M [full]=40M [fullupload]=40M [readonly]=64M [readerror]=64M [pull]=64M [pulldelete]=64M [limit4g]=8G)
failed=0
for s in "${scenarios[@]}"; do
  img="$work/$s.img"
  rm -f "$img"
  truncate -s "${size[$s]}" "$img"
  log="$work/$s.serial"
  t0=$(date +%s)
  timeout 900 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 2 -m 1024 \
    -nic none -display none -monitor none -no-reboot -serial "file:$log" \
    -kernel "$kernel" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet loglevel=3 panic=-1 lab.script=$self lab.build=$build lab.tool=$work/labtool lab.scenario=$s" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -drive "file=$img,if=virtio,format=raw" >"$work/$s.qemu" 2>&1 || true
  t1=$(date +%s)
  grep '^LAB:' "$log" | grep -v "RESULT" || true
  line="$(grep -a "^LAB: RESULT $s " "$log" | tail -n 1 || true)"
  if [ -n "$line" ] && [ "$(echo "$line" | awk '{print $4}')" = PASS ]; then
    echo "PASS $s (guest $(echo "$line" | awk '{print $5}') s, machine $((t1 - t0)) s)"
  else
    echo "FAIL $s (machine $((t1 - t0)) s)"
    [ -n "$line" ] || { tail -n 20 "$log"; cat "$work/$s.qemu"; }
    failed=1
  fi
  rm -f "$img"
done
exit "$failed"
