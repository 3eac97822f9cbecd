#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine, from Debian's own
# package sources only.
#
#   bash scripts/setup.sh          the build and the demo: compiler, cmake,
#                                  ninja, the libraries, mingw-w64 for the
#                                  stick's Windows program
#   bash scripts/setup.sh --test   the above and what the tests add: clang
#                                  with the sanitizer runtimes, chromium,
#                                  node and npm (the browser driver from
#                                  tests/browser/package-lock.json), wine,
#                                  curl, and tar, age, argon2 and time for
#                                  the benchmarks, and for the real-media
#                                  lab Debian's kernel, qemu, busybox,
#                                  dosfstools, exfatprogs and dmsetup
#
# Idempotent: packages already present are skipped, the HTTP header is
# fetched only once into third_party/ (ignored by git), and npm runs only
# when tests/browser/node_modules does not hold the locked version.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

tests=0
case "${1:-}" in
  "") ;;
  --test) tests=1 ;;
  *) echo "usage: setup.sh [--test]" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

pkgs=(
  build-essential cmake ninja-build pkg-config ca-certificates dpkg-dev
  libssl-dev nlohmann-json3-dev
  # configured with the build (tests and benchmarks are part of it)
  libgtest-dev libgmock-dev libbenchmark-dev libargon2-dev libsodium-dev
  # the stick's Windows program
  g++-mingw-w64-x86-64-posix
  # strovo-unlock opens the desktop's browser with xdg-open
  xdg-utils
  # cpack's Debian package of the release asks it for the programs' libraries
  file
)
if [ "$tests" = 1 ]; then
  pkgs+=(
    clang-14 libclang-rt-14-dev llvm-14
    chromium
    wine wine64 libgnutls30
    curl procps psmisc
    # the benchmarks: their anchors and the timing of whole processes
    tar age argon2 time
    # the real-media lab: Debian's kernel under QEMU, the file systems'
    # tools and device-mapper (scripts/media-lab.sh)
    linux-image-amd64 qemu-system-x86 busybox-static cpio
    dosfstools exfatprogs dmsetup
  )
  # Debian's node and npm, unless the machine has a node of its own.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    pkgs+=(nodejs npm)
  fi
fi

# A CA file named in NODE_EXTRA_CA_CERTS (a TLS-inspecting proxy's) is read
# now: installing ca-certificates rebuilds /etc/ssl/certs, and npm below
# still has to trust what node and npm trusted before.
extra_ca=""
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -f "$NODE_EXTRA_CA_CERTS" ]; then
  extra_ca="$(mktemp)"
  trap 'rm -f "$extra_ca"' EXIT
  cp "$NODE_EXTRA_CA_CERTS" "$extra_ca"
fi

installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null | awk '/ install ok installed$/ {print $1}' || true)"
missing=()
for p in "${pkgs[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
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

# The browser driver (playwright-core drives Debian's chromium) and the
# accessibility checker (axe-core), exactly the versions of the lock file.
if [ "$tests" = 1 ]; then
  b="$root/tests/browser"
  want="" have=""
  for pkg in playwright-core axe-core; do
    want+="$pkg@$(sed -n "s/^ *\"$pkg\": *\"\([^\"]*\)\".*/\1/p" "$b/package.json") "
    v=""
    if [ -f "$b/node_modules/$pkg/package.json" ]; then
      v="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$b/node_modules/$pkg/package.json" | head -n 1)"
    fi
    have+="$pkg@$v "
  done
  if [ "$want" != "$have" ]; then
    echo "setup: npm ci in tests/browser ($want)"
    npmenv=()
    if [ -n "$extra_ca" ] && ! cmp -s "$extra_ca" "$NODE_EXTRA_CA_CERTS"; then
      npmenv=(env "NODE_EXTRA_CA_CERTS=$extra_ca" "npm_config_cafile=$extra_ca")
    fi
    (cd "$b" && "${npmenv[@]}" npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
