#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: packages already present are skipped, and the HTTP header is
# fetched only once into third_party/ (ignored by git).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

pkgs=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates dpkg-dev
  libssl-dev libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  libargon2-dev libsodium-dev
  clang-14 libclang-rt-14-dev llvm-14
  chromium xvfb
  g++-mingw-w64-x86-64-posix wine wine64 libgnutls30
  age tar xdg-utils procps psmisc
  argon2 time
)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# cpp-httplib, single-header form, from Debian's source package (with Debian's
# patches applied). The deb-src entry lives in this repository, not in /etc.
hdr="$root/third_party/httplib/httplib.h"
if [ ! -f "$hdr" ]; then
  work="$root/third_party/.apt"
  mkdir -p "$work/lists/partial" "$work/src"
  aptopts=(-o "Dir::Etc::SourceList=/dev/null"
           -o "Dir::Etc::SourceParts=$root/scripts/apt"
           -o "Dir::State::Lists=$work/lists"
           -o "Debug::NoLocking=1")
  apt-get "${aptopts[@]}" update -qq
  (cd "$work/src" && apt-get "${aptopts[@]}" source -qq cpp-httplib >/dev/null)
  found="$(find "$work/src" -maxdepth 2 -name httplib.h | head -n 1)"
  if [ -z "$found" ]; then echo "setup: httplib.h not found in the source package" >&2; exit 1; fi
  mkdir -p "$(dirname "$hdr")"
  cp "$found" "$hdr"
  rm -rf "$work"
fi

# Browser test tooling (playwright-core drives Debian's chromium).
if [ -f "$root/tests/browser/package.json" ] && [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm install --no-audit --no-fund --silent)
fi
