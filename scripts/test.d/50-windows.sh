#!/usr/bin/env bash
# The Windows programs: cross-build with mingw-w64, check that every .exe
# imports system DLLs only, then run the unit tests and the end-to-end tests
# under wine64 in a wine prefix of this run's own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${STROVO_BUILD_DIR:-$root/build}"
winbuild="${STROVO_WIN_BUILD_DIR:-$build-win}"
jobs="$(nproc)"; [ "$jobs" -gt 2 ] || jobs=2

cmake -S "$root" -B "$winbuild" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTROVO_BENCH=OFF >/dev/null
cmake --build "$winbuild" -j"$jobs"

# A program for a bare Windows PC may import nothing but the system's DLLs.
allowed='^(kernel32|msvcrt|bcrypt|shell32|ws2_32|advapi32|user32|ntdll|mswsock|crypt32|ole32|shlwapi|api-ms-win-.*)\.dll$'
bad=0
while IFS= read -r exe; do
  while IFS= read -r dll; do
    if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$allowed"; then
      echo "50-windows: $exe imports $dll" >&2
      bad=1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}')
done < <(find "$winbuild" -name '*.exe' -not -path '*/CMakeFiles/*' -not -path '*/wineprefix/*')
[ "$bad" = 0 ] || exit 1

# Each program file carries its resources: the manifest (long paths, UTF-8
# code page, Windows 7 to 11, no elevation), version information with the
# German descriptions, and the icon. A release's file is stripped; its size
# is shown.
for exe in strovo strovo-unlock; do
  f="$winbuild/$exe.exe"
  x86_64-w64-mingw32-objdump -h "$f" | grep ' \.rsrc ' >/dev/null || { echo "50-windows: $exe.exe ohne Ressourcen" >&2; exit 1; }
  for want in '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>' \
              '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>' \
              '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' \
              '<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>' \
              '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'; do
    strings -a "$f" | grep -F "$want" >/dev/null || { echo "50-windows: $exe.exe: Manifest ohne $want" >&2; exit 1; }
  done
  # Version information: UTF-16 texts in the resource section.
  desc='Trelk Vault Container-Werkzeug: verschlüsselte Sticks einrichten und Container verwalten'
  [ "$exe" = strovo-unlock ] && desc='Trelk Vault: verschlüsselten Stick entsperren'
  perl -MEncode -e '
    open my $fh, "<:raw", shift or exit 2; local $/; my $data = <$fh>;
    for my $t (@ARGV) {
      next if index($data, encode("UTF-16LE", decode("UTF-8", $t))) >= 0;
      print STDERR "fehlt: $t\n"; exit 1;
    }' "$f" ProductName 'Trelk Vault' FileDescription "$desc" FileVersion \
    || { echo "50-windows: $exe.exe: Versionsangaben fehlen" >&2; exit 1; }
  # The icon's first image, byte for byte.
  perl -e '
    open my $i, "<:raw", $ARGV[0] or exit 2; open my $e, "<:raw", $ARGV[1] or exit 2; local $/;
    my ($ico, $exe) = (scalar <$i>, scalar <$e>);
    my ($size, $off) = unpack("V V", substr($ico, 6 + 8, 8));
    exit(index($exe, substr($ico, $off, $size)) >= 0 ? 0 : 1);' "$root/cmake/resources/strovo.ico" "$f" \
    || { echo "50-windows: $exe.exe ohne Symbol" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$winbuild/$exe.stripped.exe" "$f"
  echo "50-windows: $exe.exe $(stat -c %s "$f") Byte, ohne Debug-Informationen $(stat -c %s "$winbuild/$exe.stripped.exe") Byte"
  rm -f "$winbuild/$exe.stripped.exe"
done

. "$root/tests/windows/wine.sh"
wine_up "$winbuild/wineprefix"
trap wine_down EXIT

ctest --test-dir "$winbuild" --output-on-failure -j"$jobs" --timeout 600
if [ -f "$root/tests/windows/e2e.sh" ]; then
  bash "$root/tests/windows/e2e.sh" "$winbuild" "$build"
fi
echo "50-windows: ok"
