#!/usr/bin/env bash
# The product's main job on a fresh machine: install, build, provision a demo
# stick into a folder and start the stick's unlock program.
#
#   bash scripts/demo.sh [STICK-ORDNER]     (default: ./demo-stick)
#
# The stick gets the payload (Entsperren-Windows.exe, Entsperren-Linux,
# LIESMICH.txt), a generated password and a few demo files. The script prints
# the provision result (one JSON line), then runs the stick's own Linux unlock
# program in the foreground: open the printed address, unlock with the
# printed password; "Wieder versiegeln" on the page or Ctrl-C ends it.
#
# A second run replaces the demo stick without asking. A folder that is not
# empty and holds no stick (.trelk) is never deleted: the script stops.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stick="${1:-$root/demo-stick}"
case "$stick" in /*) ;; *) stick="$PWD/$stick" ;; esac
case "$stick" in
  *,*) echo "demo: der Stick-Ordner darf kein Komma enthalten: $stick" >&2; exit 2 ;;
esac
case "$(cd "$(dirname "$stick")" 2>/dev/null && pwd -P)/$(basename "$stick")" in
  / | /. | //* | "$root" | "$root/" | "${HOME:-/}" | "${HOME:-/}/")
    echo "demo: $stick ist als Stick-Ordner nicht erlaubt" >&2; exit 2 ;;
esac
if [ -e "$stick" ] && [ ! -d "$stick" ]; then
  echo "demo: $stick ist kein Ordner" >&2; exit 1
fi
if [ -d "$stick" ] && [ ! -d "$stick/.trelk" ] && [ -n "$(ls -A "$stick")" ]; then
  echo "demo: $stick ist nicht leer und kein Stick; bitte einen anderen Ordner angeben" >&2
  exit 1
fi

bash scripts/setup.sh
build="${STROVO_BUILD_DIR:-$root/build}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# The unlock program joins the build once its sources are there; without it
# there is no payload, and the stick gets the container only.
have_unlock=0
[ -f src/unlock/main.cc ] && have_unlock=1
if [ "$have_unlock" = 1 ]; then
  # payload: Entsperren-Linux (static) and the cross-built Windows program.
  cmake --build "$build" -j"$jobs" --target strovo strovo-unlock payload
else
  cmake --build "$build" -j"$jobs" --target strovo
fi

# Demo content: a few small files with German names and text.
inhalt="$build/demo-inhalt"
rm -rf "$inhalt"
mkdir -p "$inhalt"
cat >"$inhalt/Willkommen.txt" <<'EOF'
Willkommen auf dem Demo-Stick!

Diese Datei liegt verschlüsselt im Container des Sticks. Über die
Entsperr-Seite kannst du sie herunterladen, weitere Dateien hochladen und
den Stick danach wieder versiegeln.

Grüße aus der Entwicklung — Jürgen, Öznur und Ümit
EOF
printf 'Datum;Artikel;Menge;Preis\n2026-01-15;Schraubenzieher;3;4,95\n2026-02-03;Dübel (100 Stück);1;7,50\n2026-03-21;Wasserwaage;1;19,90\n' \
  >"$inhalt/Bestellungen-2026.csv"
head -c 300000 /dev/urandom >"$inhalt/Zufallsdaten.bin"
content="$inhalt/Willkommen.txt,$inhalt/Bestellungen-2026.csv,$inhalt/Zufallsdaten.bin"

# Replace the previous demo stick.
rm -rf "$stick"
mkdir -p "$stick"

args=(provision -drive "$stick" -label "Demo-Stick" -systems windows,linux
      -owner "Demo-Empfänger" -notice "Dies ist ein Demo-Stick. Das Passwort steht im Terminal."
      -content "$content")
[ "$have_unlock" = 1 ] && args+=(-payload "$build/payload")
echo "== strovo ${args[*]}"
result="$("$build/strovo" "${args[@]}")"
echo "$result"
case "$result" in
  '{"ok":true,'*) ;;
  *) echo "demo: provision ist fehlgeschlagen" >&2; exit 1 ;;
esac
# The generated password of the strong type uses no quote or backslash.
password="$(printf '%s' "$result" | sed -n 's/.*"password":"\([^"]*\)".*/\1/p')"

echo
echo "Demo-Stick: $stick"
echo "Passwort:   $password"

if [ "$have_unlock" != 1 ]; then
  echo
  echo "Hinweis: Dieser Stand enthält das Entsperr-Programm strovo-unlock noch nicht"
  echo "(src/unlock/main.cc fehlt). Der Stick hat daher nur den Container, und die"
  echo "Demo endet hier. Inhalt ansehen mit:"
  echo "  $build/strovo list \"$(printf '%s' "$result" | sed -n 's/.*"container":"\([^"]*\)".*/\1/p')\" '$password'"
  exit 0
fi

unlock="$stick/Entsperren-Linux"
if [ ! -x "$unlock" ]; then
  echo "demo: $unlock fehlt auf dem Stick" >&2
  exit 1
fi
opts=()
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || opts+=(-no-browser)
echo
echo "Das Entsperr-Programm des Sticks startet jetzt. Die Seite unter der Adresse"
echo "hinter \"Oberfläche:\" öffnen und mit dem Passwort oben entsperren."
echo "Beenden: auf der Seite \"Wieder versiegeln\" oder hier Strg-C."
echo
cd "$stick"
exec "$unlock" "${opts[@]}"
