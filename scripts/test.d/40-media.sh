#!/usr/bin/env bash
# The short selection of the real-media lab (scripts/media-lab.sh): provision
# and a round trip on FAT32 and on exFAT (with the FAT attributes), and an
# add that does not fit on a full FAT32 medium. Each in its own QEMU machine
# under TCG; together some two to three minutes. The whole lab runs by hand.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$(id -u)" != 0 ]; then
  # Debian's kernel image is readable by root only.
  echo "40-media: skipped (needs root for /boot/vmlinuz-*)"
  exit 0
fi
STROVO_BUILD_DIR="${STROVO_BUILD_DIR:-$root/build}" bash "$root/scripts/media-lab.sh" fat32 exfat full
