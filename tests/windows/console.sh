#!/usr/bin/env bash
# The Windows programs on a real console under wine: each runs with its
# output on a console screen buffer (console_screen.exe, a pseudo console),
# and what the screen shows must be the text the program writes to a pipe,
# umlauts, dashes and ellipses included, never a replacement character.
#
#   bash tests/windows/console.sh WINBUILD
#
# Uses the wine server of the caller (scripts/test.d/50-windows.sh) when one
# is up for WINBUILD/wineprefix; otherwise starts and stops its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
winbuild="$(cd "${1:?WINBUILD fehlt}" && pwd)"
screen_exe="$winbuild/tests/console_screen.exe"
strovo="$winbuild/strovo.exe"
unlock="$winbuild/strovo-unlock.exe"
for f in "$screen_exe" "$strovo" "$unlock"; do
  [ -f "$f" ] || { echo "console-windows: $f fehlt" >&2; exit 1; }
done

. "$root/tests/windows/wine.sh"
own_wine=0
if [ "${STROVO_WINE_PREFIX:-}" != "$winbuild/wineprefix" ]; then
  wine_up "$winbuild/wineprefix"
  own_wine=1
fi
tmp="$(mktemp -d /tmp/strovo-console-win.XXXXXX)"
cleanup() {
  local rc=$?
  rm -rf "$tmp"
  [ "$own_wine" = 0 ] || wine_down
  exit "$rc"
}
trap cleanup EXIT

fail() { echo "console-windows: FEHLER: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A Windows program under wine, never waiting forever, stdin closed.
w() { timeout 180 "$WINE64" "$@" </dev/null; }
# The screen as console_screen.exe prints it; status to $tmp/status.
on_screen() {
  local rc=0
  w "$screen_exe" "$@" >"$tmp/screen" 2>"$tmp/screen.err" || rc=$?
  echo "$rc" >"$tmp/status"
}
show() { echo "--- Bildschirm:" >&2; cat "$1" >&2; echo "---" >&2; }

# The control: text handed to the console one byte at a time, as the C
# runtime does, must show broken here. Otherwise this console would pass
# any program, and the checks below would prove nothing.
sample='Oberfläche — Größe …'
on_screen "$(winpath "$screen_exe")" --bytes "$sample"
grep -qF "$sample" "$tmp/screen" && fail "Kontrolle: byteweise geschriebener Text erscheint heil; diese Konsole prüft nichts"
grep -qF '�' "$tmp/screen" || { show "$tmp/screen"; fail "Kontrolle: byteweise geschriebener Text ohne Ersatzzeichen"; }
echo "console-windows: Kontrolle: byteweise geschriebener Text erscheint zerbrochen"

# Program, arguments, working folder, exit status, and a text that must be
# on the screen; the whole screen must equal the program's piped output.
mkdir -p "$tmp/leer"
run_case() {
  local status="$1" want="$2" dir="$3"
  shift 3
  local rc=0
  (cd "$dir" && exec timeout 180 "$WINE64" "$@" </dev/null >"$tmp/piped" 2>&1) || rc=$?
  [ "$rc" = "$status" ] || { cat "$tmp/piped" >&2; fail "$*: Status $rc in einer Pipe, erwartet $status"; }
  grep -qF -- "$want" "$tmp/piped" || { cat "$tmp/piped" >&2; fail "$*: »$want« fehlt in der Pipe"; }
  (cd "$dir" && on_screen "$(winpath "$1")" "${@:2}")
  [ "$(cat "$tmp/status")" = "$status" ] || { show "$tmp/screen"; cat "$tmp/screen.err" >&2; fail "$*: Status $(cat "$tmp/status") an der Konsole, erwartet $status"; }
  grep -qF -- "$want" "$tmp/screen" || { show "$tmp/screen"; fail "$*: »$want« fehlt auf dem Bildschirm"; }
  ! grep -qF '�' "$tmp/screen" || { show "$tmp/screen"; fail "$*: Ersatzzeichen auf dem Bildschirm"; }
  # The screen holds no trailing blanks, tabs are spaces up to the next
  # multiple of eight columns; lines up to its width of 200.
  perl -CSD -pe '1 while s/^([^\t\n]*)\t/$1 . " " x (8 - length($1) % 8)/e; s/ +$//' "$tmp/piped" >"$tmp/piped.trim"
  if ! cmp -s "$tmp/piped.trim" "$tmp/screen"; then
    diff "$tmp/piped.trim" "$tmp/screen" | head -20 >&2
    fail "$*: Bildschirm weicht von der Ausgabe in eine Pipe ab"
  fi
  echo "console-windows: ok: $(basename "$1") ${*:2}"
}

run_case 2 'strovo — Trelk Vault Container-Werkzeug' "$tmp" "$strovo"
run_case 2 'Ordner verschlüsseln (z.B. für die Cloud)' "$tmp" "$strovo"
run_case 1 'Fehler:' "$tmp" "$strovo" info "$(winpath "$tmp/Übersicht — fehlt.strovo")"
run_case 0 'Browser nicht automatisch öffnen' "$tmp" "$unlock" -h
# No container beside the program nor in the working folder.
cp "$unlock" "$tmp/leer/Entsperren-Windows.exe"
run_case 1 'kein verschlüsselter Container gefunden.' "$tmp/leer" "$tmp/leer/Entsperren-Windows.exe" -no-browser

# Typed into the console: a password arrives as UTF-8 whatever code page
# the console reads in. The control reads the same line a byte at a time,
# as the C runtime does, and must get other bytes in every code page here,
# or the check would prove nothing.
typed='Pässwört Ä—1 € 😀'
want="Bytes: $(printf '%s\r\n' "$typed" | od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
for cp in 850 1252 65001; do
  on_screen --input-cp "$cp" --type "$typed" "$(winpath "$screen_exe")" --read-line
  grep -qx -- "$want" "$tmp/screen" || { show "$tmp/screen"; fail "Eingabe in Codepage $cp: erwartet $want"; }
  on_screen --input-cp "$cp" --type "$typed" "$(winpath "$screen_exe")" --read-bytes
  grep -q '^Bytes: ' "$tmp/screen" || { show "$tmp/screen"; fail "Kontrolle: Eingabe in Codepage $cp nicht gelesen"; }
  ! grep -qx -- "$want" "$tmp/screen" || fail "Kontrolle: byteweise gelesen kommt in Codepage $cp UTF-8 an; diese Konsole prüft nichts"
  echo "console-windows: ok: Eingabe in Codepage $cp"
done

# The unlock program takes the password typed into its console
# (-password-stdin) in code page 850 and opens the container with it.
w "$strovo" create "$(winpath "$tmp/getippt.strovo")" "$typed" >/dev/null
on_screen --input-cp 850 --type "$typed" --until 'Oberfläche:' \
  "$(winpath "$unlock")" -no-browser -password-stdin -f "$(winpath "$tmp/getippt.strovo")"
grep -qx 'Entsperrt.' "$tmp/screen" || { show "$tmp/screen"; fail "Passwort an der Konsole getippt: nicht entsperrt"; }
echo "console-windows: ok: Passwort an der Konsole für strovo-unlock -password-stdin"

# Started by a double-click, the tool owns its console alone: it explains
# itself and waits for a key before the window closes.
on_screen --alone --wait-for 'Taste' "$(winpath "$strovo")"
[ "$(cat "$tmp/status")" = 2 ] || { show "$tmp/screen"; cat "$tmp/screen.err" >&2; fail "Doppelklick: Status $(cat "$tmp/status"), erwartet 2"; }
grep -qF 'Programm wartet' "$tmp/screen.err" || { show "$tmp/screen"; fail "Doppelklick: Fenster schließt, ohne auf eine Taste zu warten"; }
for want in 'strovo.exe ist ein Kommandozeilen-Werkzeug' 'Ordner mit strovo.exe öffnen' 'Eingabetaste drücken' \
            '  strovo.exe -h' 'Weiter mit einer beliebigen Taste …'; do
  grep -qF -- "$want" "$tmp/screen" || { show "$tmp/screen"; fail "Doppelklick: »$want« fehlt auf dem Bildschirm"; }
done
! grep -qF '�' "$tmp/screen" || { show "$tmp/screen"; fail "Doppelklick: Ersatzzeichen auf dem Bildschirm"; }
echo "console-windows: ok: Doppelklick auf strovo.exe"
echo "console-windows: ok"
