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

. "$root/tests/windows/wine.sh"
wine_up "$winbuild/wineprefix"
trap wine_down EXIT

ctest --test-dir "$winbuild" --output-on-failure -j"$jobs" --timeout 600
if [ -f "$root/tests/windows/e2e.sh" ]; then
  bash "$root/tests/windows/e2e.sh" "$winbuild" "$build"
fi
echo "50-windows: ok"
