#!/usr/bin/env bash
# Checks the releases in BUILD/release (cmake --build BUILD --target release)
# against the programs the tests ran: every program in them is the tested
# one without its debugging information (the same bytes as stripping it
# here), the payload is the payload folder byte for byte, the version in
# the file names is the one the programs print, and the Windows tool from
# the zip starts under wine.
#
#   bash tests/release/check.sh BUILD [WINBUILD]     (WINBUILD: BUILD-win)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: check.sh BUILD [WINBUILD]}" && pwd)"
winbuild="${2:-$build-win}"
rel="$build/release"

fail() { echo "release: $*" >&2; exit 1; }
work="$(mktemp -d)"
cleanup() {
  if declare -F wine_down >/dev/null; then wine_down; fi
  rm -rf "$work"
}
trap cleanup EXIT

version="$("$build/strovo" --version)"
version="${version#strovo }"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "strovo --version: $version"
[ "$("$build/strovo-unlock" --version)" = "strovo-unlock $version" ] || fail "strovo-unlock --version"

# Names in a folder, one a line, with a trailing / for folders.
listing() { (cd "$1" && find . -mindepth 1 | sort | while read -r f; do [ -d "$f" ] && echo "$f/" || echo "$f"; done); }
same() { cmp -s "$1" "$2" || fail "$3: $1 is not $2"; }

# The Debian package.
deb="$rel/strovo_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb fehlt"
[ "$(dpkg-deb -f "$deb" Package)" = strovo ] || fail "Package"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version $(dpkg-deb -f "$deb" Version)"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -x "$deb" "$work/deb"
strip -o "$work/strovo" "$build/strovo"
same "$work/deb/usr/bin/strovo" "$work/strovo" "deb"
[ "$(listing "$work/deb/usr/share/strovo/payload")" = "$(listing "$build/payload")" ] ||
  fail "deb: payload $(listing "$work/deb/usr/share/strovo/payload" | tr '\n' ' ')"
for f in "$build/payload"/*; do
  same "$work/deb/usr/share/strovo/payload/${f##*/}" "$f" "deb"
done
[ -x "$work/deb/usr/share/strovo/payload/Entsperren-Linux" ] || fail "deb: Entsperren-Linux not executable"
[ "$("$work/deb/usr/bin/strovo" --version)" = "strovo $version" ] || fail "deb: strovo --version"
[ "$("$work/deb/usr/share/strovo/payload/Entsperren-Linux" --version)" = "strovo-unlock $version" ] ||
  fail "deb: Entsperren-Linux --version"

# The payload's Windows program is the tested strovo-unlock.exe.
x86_64-w64-mingw32-strip -p -o "$work/unlock.exe" "$winbuild/strovo-unlock.exe"
same "$build/payload/Entsperren-Windows.exe" "$work/unlock.exe" "payload"

# The Windows zip.
name="strovo-$version-windows-x64"
zip="$rel/$name.zip"
[ -f "$zip" ] || fail "$zip fehlt"
mkdir "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$zip")
expected="$(printf '%s\n' "./$name/" "./$name/ANLEITUNG.txt" "./$name/payload/" "./$name/strovo.exe"
            listing "$build/payload" | sed "s|^\./|./$name/payload/|" )"
[ "$(listing "$work/zip")" = "$(sort <<<"$expected")" ] || fail "zip: $(listing "$work/zip" | tr '\n' ' ')"
z="$work/zip/$name"
x86_64-w64-mingw32-strip -p -o "$work/strovo.exe" "$winbuild/strovo.exe"
same "$z/strovo.exe" "$work/strovo.exe" "zip"
if x86_64-w64-mingw32-objdump -h "$z/strovo.exe" | grep -q '\.debug'; then fail "zip: strovo.exe carries debugging information"; fi
for f in "$build/payload"/*; do
  same "$z/payload/${f##*/}" "$f" "zip"
done
same "$z/ANLEITUNG.txt" "$root/packaging/ANLEITUNG.txt" "zip"

. "$root/tests/windows/wine.sh"
wine_up "$winbuild/wineprefix"
got="$(wine_run "$z/strovo.exe" --version </dev/null | tr -d '\r')"
[ "$got" = "strovo $version" ] || fail "zip: strovo.exe --version: $got"

echo "release: ok ($(basename "$deb") $(stat -c %s "$deb") bytes, $(basename "$zip") $(stat -c %s "$zip") bytes)"
