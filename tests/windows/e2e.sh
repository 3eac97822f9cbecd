#!/usr/bin/env bash
# End-to-end tests of the Windows programs under wine, side by side with the
# Linux build:
#   - strovo.exe provisions sticks into a folder given as a Windows path and
#     onto a drive root, with umlauts in label, password, names and content;
#   - containers move both ways between strovo.exe and the Linux strovo
#     (create/add/list/extract, pack/unpack), compared byte for byte;
#   - texts (usage, errors) are the same UTF-8 bytes on both systems;
#   - names from Linux that Windows cannot hold are skipped by extract and
#     unpack with a line each, and served whole by the unlock program;
#   - the stick's Entsperren-Windows.exe, started from the stick, finds its
#     container and serves the HTTP routes to curl from Linux
#     (tests/windows/unlock.sh, when the unlock program is built).
#
#   bash tests/windows/e2e.sh WINBUILD LINUXBUILD
#
# Uses the wine server of the caller (scripts/test.d/50-windows.sh) when one
# is up for WINBUILD/wineprefix; otherwise starts and stops its own.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
winbuild="$(cd "${1:?WINBUILD fehlt}" && pwd)"
build="$(cd "${2:?LINUXBUILD fehlt}" && pwd)"
exe="$winbuild/strovo.exe"
lin="$build/strovo"
for f in "$exe" "$lin"; do
  [ -x "$f" ] || { echo "e2e-windows: $f fehlt" >&2; exit 1; }
done

. "$root/tests/windows/wine.sh"
own_wine=0
if [ "${STROVO_WINE_PREFIX:-}" != "$winbuild/wineprefix" ]; then
  wine_up "$winbuild/wineprefix"
  own_wine=1
fi

tmp="$(mktemp -d /tmp/strovo-e2e-win.XXXXXX)"
drive_links=()
cleanup() {
  local rc=$?
  if declare -F unlock_cleanup >/dev/null; then unlock_cleanup || true; fi
  local l
  for l in "${drive_links[@]}"; do rm -f "$l"; done
  rm -rf "$tmp"
  [ "$own_wine" = 0 ] || wine_down
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "e2e-windows: FEHLER: $*" >&2; exit 1; }
step() { echo "e2e-windows: $*"; }
# A Windows program under wine, never waiting forever, stdin closed.
w() { timeout 120 "$WINE64" "$@" </dev/null; }
# /a/b -> Z:\a\b (wine maps Z: to the Linux root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Compares two byte strings given as files, with a readable diff on failure.
same_bytes() {
  cmp -s "$1" "$2" || { diff <(od -c "$1") <(od -c "$2") | head -20 >&2; fail "$3"; }
}

t_start=$(date +%s)

# ---- fixtures: content with umlauts, binary data, an empty file ----------
src="$tmp/Inhalt Ä"
mkdir -p "$src/Unterordner Ö"
printf 'Grüße aus Köln — äöüß ÄÖÜ €\n' >"$src/Grüße.txt"
head -c 3000000 /dev/urandom >"$src/Größe.bin"  # three chunks
: >"$src/leer.txt"
printf 'tief\n' >"$src/Unterordner Ö/Übersicht.txt"
pw='Pässwört Ä—1'

# ---- 1. the same texts on both systems ------------------------------------
step "Texte: Hilfe und Fehlermeldungen"
"$lin" -h >"$tmp/h.lin" 2>&1 || true
w "$exe" -h >"$tmp/h.win" 2>&1 || true
[ -s "$tmp/h.lin" ] || fail "strovo -h gibt nichts aus"
same_bytes "$tmp/h.lin" "$tmp/h.win" "strovo.exe -h weicht von strovo -h ab"
"$lin" provision -h >"$tmp/ph.lin" 2>&1 || true
w "$exe" provision -h >"$tmp/ph.win" 2>&1 || true
grep -q 'Zielverzeichnis bzw. Laufwerk, z.B. E:\\$' "$tmp/ph.win" || fail "provision -h: Hilfe zu -drive fehlt"
same_bytes "$tmp/ph.lin" "$tmp/ph.win" "strovo.exe provision -h weicht ab"

rc=0
w "$exe" info "$(winpath "$tmp/fehlt.strovo")" >"$tmp/info.out" 2>"$tmp/info.err" || rc=$?
[ "$rc" = 1 ] || fail "info auf fehlender Datei: Status $rc statt 1"
[ ! -s "$tmp/info.out" ] || fail "info auf fehlender Datei schreibt auf stdout"
printf 'Fehler: strovo: keine g\xc3\xbcltige Container-Datei\n' >"$tmp/info.want"
same_bytes "$tmp/info.want" "$tmp/info.err" "info auf fehlender Datei: falsche Bytes"

# ---- 2. provision: a folder with umlauts as Windows path, and a drive root -
payload="$tmp/payload"
mkdir -p "$payload"
cp "$root/payload/LIESMICH.txt" "$payload/"
# The unlock program of this build (a payload folder in LINUXBUILD may be
# older).
if [ -f "$winbuild/strovo-unlock.exe" ]; then
  cp "$winbuild/strovo-unlock.exe" "$payload/Entsperren-Windows.exe"
fi

# map_drive DIR: maps a free drive letter of this prefix to DIR and sets
# mapped to that letter (upper case).
map_drive() {
  local l
  for l in s t u v w x y r q p; do
    if [ ! -e "$WINEPREFIX/dosdevices/$l:" ] && [ ! -L "$WINEPREFIX/dosdevices/$l:" ]; then
      ln -s "$1" "$WINEPREFIX/dosdevices/$l:"
      drive_links+=("$WINEPREFIX/dosdevices/$l:")
      mapped="${l^^}"
      return 0
    fi
  done
  fail "kein freier Laufwerksbuchstabe im wine-Präfix"
}
mkdir -p "$tmp/Laufwerk"
map_drive "$tmp/Laufwerk"
drive_letter="$mapped"

label='Stick Jürgen Ölmühle <&>'
content="$(winpath "$src/Grüße.txt"), $(winpath "$src/Größe.bin"),,$(winpath "$src/leer.txt")"
stick="$tmp/Stick Äöü"
mkdir -p "$stick"
declare -A stick_dir=(["$(winpath "$stick")"]="$stick" ["$drive_letter:\\"]="$tmp/Laufwerk")
for target in "$(winpath "$stick")" "$drive_letter:\\"; do
  dir="${stick_dir[$target]}"
  step "provision -drive $target"
  w "$exe" provision -drive "$target" -label "$label" -password "$pw" -payload "$(winpath "$payload")" \
    -owner 'Jürgen Müller' -notice 'Bitte zurückgeben — danke…' -content "$content" \
    >"$tmp/prov.out" 2>"$tmp/prov.err" || { cat "$tmp/prov.err" "$tmp/prov.out" >&2; fail "provision $target"; }
  [ ! -s "$tmp/prov.err" ] || { cat "$tmp/prov.err" >&2; fail "provision schreibt auf stderr"; }
  [ "$(wc -l <"$tmp/prov.out")" = 1 ] || fail "provision: nicht genau eine Zeile"
  # The whole line, byte for byte: UTF-8 as given, <, & and > escaped, the
  # Windows path with doubled backslashes.
  uuid="$(sed -n 's/^{"ok":true,"uuid":"\([0-9a-f]\{32\}\)".*/\1/p' "$tmp/prov.out")"
  rk="$(sed -n 's/.*"recovery_key":"\([A-Z2-7]\{4\}\(-[A-Z2-7]\{4\}\)\{7\}\)".*/\1/p' "$tmp/prov.out")"
  [ -n "$uuid" ] && [ -n "$rk" ] || { cat "$tmp/prov.out" >&2; fail "provision $target: UUID oder Recovery-Key fehlt"; }
  wc="${target%\\}\\.trelk\\Stick-Jrgen-lmhle-.strovo"
  printf '{"ok":true,"uuid":"%s","recovery_key":"%s","password":"P\xc3\xa4ssw\xc3\xb6rt \xc3\x84\xe2\x80\x941","container":"%s","label":"Stick J\xc3\xbcrgen \xc3\x96lm\xc3\xbchle \\u003c\\u0026\\u003e","company_slot":false,"entropie_bits":96,"readonly":false}\n' \
    "$uuid" "$rk" "${wc//\\/\\\\}" >"$tmp/prov.want"
  same_bytes "$tmp/prov.want" "$tmp/prov.out" "provision $target: JSON-Zeile"
  [ -n "${stick_uuid:-}" ] || stick_uuid="$uuid"
  container="$dir/.trelk/Stick-Jrgen-lmhle-.strovo"
  [ -f "$container" ] || fail "Container fehlt: $container"
  cmp -s "$payload/LIESMICH.txt" "$dir/LIESMICH.txt" || fail "LIESMICH.txt nicht kopiert"
  # hinweis.json: exact bytes, umlauts and the dash as UTF-8.
  printf '{\n  "notice": "Bitte zur\xc3\xbcckgeben \xe2\x80\x94 danke\xe2\x80\xa6",\n  "owner": "J\xc3\xbcrgen M\xc3\xbcller",\n  "uuid": "%s"\n}' "$uuid" \
    >"$tmp/hinweis.want"
  same_bytes "$tmp/hinweis.want" "$dir/.trelk/hinweis.json" "hinweis.json ($target)"
  # Hidden and system on the stick folder (wine keeps the attributes).
  w cmd /c attrib "${target%\\}\\.trelk" | tr -d '\r' | grep -q '^ *S *H ' \
    || fail "$target\\.trelk ist nicht versteckt+System"

  # The Linux tool opens the container the Windows tool made.
  "$lin" list "$container" "$pw" >"$tmp/list.lin"
  w "$exe" list "$(winpath "$container")" "$pw" >"$tmp/list.win"
  same_bytes "$tmp/list.lin" "$tmp/list.win" "list: Linux und Windows geben Verschiedenes aus"
  [ "$(wc -l <"$tmp/list.lin")" = 3 ] || fail "provision: nicht drei Dateien im Container"
  rm -rf "$tmp/x"
  "$lin" extract "$container" "$pw" "$tmp/x" >/dev/null
  for f in Grüße.txt Größe.bin leer.txt; do
    cmp "$src/$f" "$tmp/x/$f" || fail "$f nach provision (Windows) und extract (Linux) verändert"
  done
done

# clone onto the drive root: the same container, its UUID in info.
step "clone auf $drive_letter:\\"
rm -rf "$tmp/Laufwerk"; mkdir -p "$tmp/Laufwerk"
w "$exe" clone "$(winpath "$stick/.trelk/Stick-Jrgen-lmhle-.strovo")" "$drive_letter:\\" >"$tmp/clone.out"
printf '{"ok":true,"uuid":"%s","container":"%s:\\\\.trelk\\\\Stick-Jrgen-lmhle-.strovo"}\n' "$stick_uuid" "$drive_letter" \
  >"$tmp/clone.want"
same_bytes "$tmp/clone.want" "$tmp/clone.out" "clone: Ergebniszeile"
cmp -s "$stick/.trelk/Stick-Jrgen-lmhle-.strovo" "$tmp/Laufwerk/.trelk/Stick-Jrgen-lmhle-.strovo" || fail "clone: Kopie weicht ab"
"$lin" info "$stick/.trelk/Stick-Jrgen-lmhle-.strovo" >"$tmp/info.a"
w "$exe" info "$drive_letter:\\.trelk\\Stick-Jrgen-lmhle-.strovo" >"$tmp/info.b"
same_bytes "$tmp/info.a" "$tmp/info.b" "info der Kopie weicht ab"

# ---- 3. containers both ways ----------------------------------------------
step "create/add unter Linux, list/extract unter Windows"
c1="$tmp/Linux Ä.strovo"
"$lin" create "$c1" "$pw" >/dev/null
(cd "$src" && "$lin" add "$c1" "$pw" Grüße.txt Größe.bin leer.txt "Unterordner Ö/Übersicht.txt" >/dev/null)
"$lin" list "$c1" "$pw" >"$tmp/l1.lin"
w "$exe" list "$(winpath "$c1")" "$pw" >"$tmp/l1.win"
same_bytes "$tmp/l1.lin" "$tmp/l1.win" "list (Linux-Container) weicht unter Windows ab"
w "$exe" extract "$(winpath "$c1")" "$pw" "$(winpath "$tmp/aus Win")" >/dev/null
for f in Grüße.txt Größe.bin leer.txt Übersicht.txt; do
  g="$f"; [ "$f" = Übersicht.txt ] && g="Unterordner Ö/Übersicht.txt"
  cmp "$src/$g" "$tmp/aus Win/$f" || fail "$f: Linux add, Windows extract"
done

step "create/add unter Windows, list/extract unter Linux"
c2="$tmp/Windows Ö.strovo"
w "$exe" create "$(winpath "$c2")" "$pw" >/dev/null
w "$exe" add "$(winpath "$c2")" "$pw" "$(winpath "$src/Grüße.txt")" "$(winpath "$src/Größe.bin")" \
  "$(winpath "$src/Unterordner Ö/Übersicht.txt")" >/dev/null
"$lin" list "$c2" "$pw" >"$tmp/l2.lin"
w "$exe" list "$(winpath "$c2")" "$pw" >"$tmp/l2.win"
same_bytes "$tmp/l2.lin" "$tmp/l2.win" "list (Windows-Container) weicht unter Linux ab"
grep -q ' Übersicht.txt$' "$tmp/l2.lin" || fail "Windows add: Name Übersicht.txt fehlt"
"$lin" extract "$c2" "$pw" "$tmp/aus Lin" >/dev/null
for f in Grüße.txt Größe.bin; do cmp "$src/$f" "$tmp/aus Lin/$f" || fail "$f: Windows add, Linux extract"; done
cmp "$src/Unterordner Ö/Übersicht.txt" "$tmp/aus Lin/Übersicht.txt" || fail "Übersicht.txt: Windows add, Linux extract"

step "pack/unpack in beide Richtungen"
w "$exe" pack "$(winpath "$src")" "$(winpath "$tmp/w.strovo")" "$pw" >/dev/null
"$lin" unpack "$tmp/w.strovo" "$pw" "$tmp/w-aus" >/dev/null
diff -r "$src" "$tmp/w-aus" || fail "pack (Windows) / unpack (Linux): Ordner weicht ab"
"$lin" pack "$src" "$tmp/l.strovo" "$pw" >/dev/null
w "$exe" unpack "$(winpath "$tmp/l.strovo")" "$pw" "$(winpath "$tmp/l-aus")" >/dev/null
diff -r "$src" "$tmp/l-aus" || fail "pack (Linux) / unpack (Windows): Ordner weicht ab"

# ---- 4. names Windows cannot hold -----------------------------------------
# A container from Linux may hold names that no Windows folder can: extract
# and unpack skip each with one line on stderr, write every other entry and
# end with status 1 and the count. Each odd name is followed by a normal
# file, so a skip that ended the run or broke the next entry shows. Nothing
# may appear for a skipped name: no file cut at a ":" with the rest as an
# alternate data stream, no name with its final dot or blank dropped.
#
# Table: stored name, the reason extract and unpack give, the reason when
# unpack gives another, and the name as the unlock program's download
# header carries it (tests/windows/unlock.sh).
odd_names=() odd_reason=() odd_unpack=() odd_escaped=()
odd() { odd_names+=("$1"); odd_reason+=("$2"); odd_unpack+=("${3:-$2}"); odd_escaped+=("$4"); }
chr='unter Windows nicht erlaubtes Zeichen'
dev='unter Windows ein Gerätename'
end='endet unter Windows auf Punkt oder Leerzeichen'
odd 'Frage?.txt'        "$chr „?“" '' 'Frage%3F.txt'
odd 'a<b>.txt'          "$chr „<“" '' 'a%3Cb%3E.txt'
odd 'Zeit 12:00.txt'    "$chr „:“" 'unsicherer Pfad' 'Zeit%2012%3A00.txt'
odd 'Zitat "Jörg".txt'  "$chr „\"“" '' 'Zitat%20%22J%C3%B6rg%22.txt'
odd 'pipe|x.txt'        "$chr „|“" '' 'pipe%7Cx.txt'
odd 'stern*.txt'        "$chr „*“" '' 'stern%2A.txt'
odd 'CON.txt'           "$dev"     '' 'CON.txt'
odd 'nul.txt'           "$dev"     '' 'nul.txt'
odd 'COM1.txt'          "$dev"     '' 'COM1.txt'
odd 'AUX .txt'          "$dev"     '' 'AUX%20.txt'
odd 'LPT¹.txt'          "$dev"     '' 'LPT%C2%B9.txt'
odd 'Punkt am Ende.'    "$end"     '' 'Punkt%20am%20Ende.'
odd 'Leer am Ende '     "$end"     '' 'Leer%20am%20Ende%20'

step "Namen, die Windows nicht kennt: extract und unpack überspringen sie"
names_src="$tmp/Namen"
mkdir -p "$names_src/Ordner."
# "a:b.txt": add and uploads read "a:" as a drive and store "b.txt"; only
# pack stores the name as it is, and a name with a folder in it. So the
# container starts with what pack made of the folder Namen-pack, in its
# order: a folder Windows cannot make, "a:b.txt", a normal file.
printf 'im Ordner mit Punkt\n' >"$names_src/Ordner./x.txt"
printf 'Laufwerk oder Datenstrom?\n' >"$names_src/a:b.txt"
printf 'normal 0\n' >"$names_src/normal-00.txt"
cp -r "$names_src" "$tmp/Namen-pack"
names_container="$tmp/Namen.strovo"
"$lin" pack "$tmp/Namen-pack" "$names_container" "$pw" >/dev/null
normals=(normal-00.txt)
for i in "${!odd_names[@]}"; do
  n="${odd_names[$i]}" ok="$(printf 'normal-%02d.txt' $((i + 1)))"
  printf 'Inhalt von %s\n' "$n" >"$names_src/$n"
  head -c $((1000 * i)) /dev/urandom >"$names_src/$ok"
  normals+=("$ok")
  "$lin" add "$names_container" "$pw" "$names_src/$n" "$names_src/$ok" >/dev/null
done
"$lin" list "$names_container" "$pw" | sed 's/^[0-9a-f]*  *[0-9]*  //' >"$tmp/names.list"
printf '%s\n' Ordner./x.txt a:b.txt normal-00.txt >"$tmp/names.want"
for i in "${!odd_names[@]}"; do printf '%s\n' "${odd_names[$i]}" "${normals[$((i + 1))]}"; done >>"$tmp/names.want"
same_bytes "$tmp/names.want" "$tmp/names.list" "Namen-Container: Einträge"

# only_files DIR NAME...: DIR holds exactly these files, nothing else.
only_files() {
  local dir="$1"
  shift
  (cd "$dir" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort) >"$tmp/have"
  printf '%s\n' "$@" | LC_ALL=C sort >"$tmp/expect"
  same_bytes "$tmp/expect" "$tmp/have" "$dir: andere Dateien als erwartet"
}

# extract: the final element, "a:" taken as a drive like in add, so
# Ordner./x.txt arrives as x.txt and a:b.txt as b.txt.
rc=0
w "$exe" extract "$(winpath "$names_container")" "$pw" "$(winpath "$tmp/Namen-x")" \
  >"$tmp/nx.out" 2>"$tmp/nx.err" || rc=$?
[ "$rc" = 1 ] || { cat "$tmp/nx.out" "$tmp/nx.err" >&2; fail "extract mit Windows-fremden Namen: Status $rc statt 1"; }
for i in "${!odd_names[@]}"; do printf 'übersprungen (%s): %s\n' "${odd_reason[$i]}" "${odd_names[$i]}"; done >"$tmp/nx.want"
printf 'Fehler: %d Einträge übersprungen\n' "${#odd_names[@]}" >>"$tmp/nx.want"
same_bytes "$tmp/nx.want" "$tmp/nx.err" "extract: Zeilen zu den übersprungenen Namen"
printf '> %-40s %10d Byte\n' x.txt "$(stat -c %s "$names_src/Ordner./x.txt")" \
  b.txt "$(stat -c %s "$names_src/a:b.txt")" >"$tmp/nx.want"
for f in "${normals[@]}"; do printf '> %-40s %10d Byte\n' "$f" "$(stat -c %s "$names_src/$f")"; done >>"$tmp/nx.want"
same_bytes "$tmp/nx.want" "$tmp/nx.out" "extract: Zeilen zu den geschriebenen Dateien"
for f in "${normals[@]}"; do cmp "$names_src/$f" "$tmp/Namen-x/$f" || fail "extract: $f verändert"; done
cmp "$names_src/Ordner./x.txt" "$tmp/Namen-x/x.txt" || fail "extract: Ordner./x.txt nicht als x.txt"
cmp "$names_src/a:b.txt" "$tmp/Namen-x/b.txt" || fail "extract: a:b.txt nicht als b.txt"
only_files "$tmp/Namen-x" x.txt b.txt "${normals[@]}"

# unpack: whole stored names, each folder in them checked too; one with ":"
# is no safe path at all.
rc=0
w "$exe" unpack "$(winpath "$names_container")" "$pw" "$(winpath "$tmp/Namen-u")" \
  >"$tmp/nu.out" 2>"$tmp/nu.err" || rc=$?
[ "$rc" = 1 ] || { cat "$tmp/nu.out" "$tmp/nu.err" >&2; fail "unpack mit Windows-fremden Namen: Status $rc statt 1"; }
{
  printf 'übersprungen (%s): Ordner./x.txt\n' "$end"
  printf 'übersprungen (unsicherer Pfad): a:b.txt\n'
  for i in "${!odd_names[@]}"; do printf 'übersprungen (%s): %s\n' "${odd_unpack[$i]}" "${odd_names[$i]}"; done
  printf 'Fehler: %d Einträge übersprungen\n' $((${#odd_names[@]} + 2))
} >"$tmp/nu.want"
same_bytes "$tmp/nu.want" "$tmp/nu.err" "unpack: Zeilen zu den übersprungenen Namen"
for f in "${normals[@]}"; do printf '> %-50s %10d Byte\n' "$f" "$(stat -c %s "$names_src/$f")"; done >"$tmp/nu.want"
same_bytes "$tmp/nu.want" "$tmp/nu.out" "unpack: Zeilen zu den geschriebenen Dateien"
for f in "${normals[@]}"; do cmp "$names_src/$f" "$tmp/Namen-u/$f" || fail "unpack: $f verändert"; done
only_files "$tmp/Namen-u" "${normals[@]}"

# ---- 5. long paths, drive letters as administrators type them -------------
step "Pfade über 260 Zeichen: pack und unpack"
deep="$tmp/lang"
d="$deep"
for i in 1 2 3 4 5 6; do d="$d/Ordner-mit-einem-recht-langen-Namen-Nummer-$i"; done
mkdir -p "$d"
printf 'tief unten — äöü\n' >"$d/Datei am Ende.txt"
printf 'oben\n' >"$deep/oben.txt"
long="$(winpath "$d/Datei am Ende.txt")"
[ "${#long}" -gt 300 ] || fail "Testpfad nur ${#long} Zeichen lang"
w "$exe" pack "$(winpath "$deep")" "$(winpath "$tmp/lang.strovo")" "$pw" >"$tmp/lang.out" 2>&1 \
  || { cat "$tmp/lang.out" >&2; fail "pack mit Pfad über 260 Zeichen"; }
w "$exe" unpack "$(winpath "$tmp/lang.strovo")" "$pw" "$(winpath "$tmp/lang-aus")" >"$tmp/lang.out" 2>&1 \
  || { cat "$tmp/lang.out" >&2; fail "unpack mit Pfad über 260 Zeichen"; }
diff -r "$deep" "$tmp/lang-aus" || fail "Baum mit langem Pfad kommt verändert zurück"
w "$exe" extract "$(winpath "$tmp/lang.strovo")" "$pw" "$(winpath "$d/aus")" >/dev/null \
  || fail "extract in einen Ordner mit langem Pfad"
cmp "$d/Datei am Ende.txt" "$d/aus/Datei am Ende.txt" || fail "extract mit langem Pfad: Inhalt"

# create over a container there: the new one replaces the old, and the
# temporary file of a run killed before (named as create names them,
# ".NAME.8 hex digits.tmp", held by no one) goes; no temporary file stays.
# Then add, whose room check looks at the sizes of the container and the
# file there.
step "Pfade über 260 Zeichen: create über einen Container, add"
deepc="$d/Tief.strovo"
w "$exe" create "$(winpath "$deepc")" "$pw" >/dev/null || fail "create in einem Ordner mit langem Pfad"
uuid_old="$("$lin" info "$deepc" | sed -n 's/^Stick-UUID: *//p')"
printf 'Rest eines abgebrochenen Laufs\n' >"$d/.Tief.strovo.0a1b2c3d.tmp"
w "$exe" create "$(winpath "$deepc")" "$pw" >"$tmp/lang.out" 2>&1 \
  || { cat "$tmp/lang.out" >&2; fail "create über einen Container mit langem Pfad"; }
uuid_new="$("$lin" info "$deepc" | sed -n 's/^Stick-UUID: *//p')"
[ -n "$uuid_new" ] && [ "$uuid_new" != "$uuid_old" ] || fail "create mit langem Pfad: Container nicht ersetzt"
left="$(cd "$d" && find . -maxdepth 1 -name '*.tmp' -printf '%P\n')"
[ -z "$left" ] || fail "create mit langem Pfad: temporäre Dateien bleiben liegen: $left"
w "$exe" add "$(winpath "$deepc")" "$pw" "$(winpath "$d/Datei am Ende.txt")" >"$tmp/lang.out" 2>&1 \
  || { cat "$tmp/lang.out" >&2; fail "add mit langem Pfad"; }
"$lin" extract "$deepc" "$pw" "$tmp/tief-aus" >/dev/null
cmp "$d/Datei am Ende.txt" "$tmp/tief-aus/Datei am Ende.txt" || fail "add mit langem Pfad: Inhalt"

for form in "$drive_letter:" "$drive_letter:/" "${drive_letter,,}:\\"; do
  step "provision -drive $form"
  rm -rf "$tmp/Laufwerk"; mkdir -p "$tmp/Laufwerk"
  w "$exe" provision -drive "$form" -label "Stick 103" -password "$pw" >"$tmp/drv.out" 2>"$tmp/drv.err" \
    || { cat "$tmp/drv.out" "$tmp/drv.err" >&2; fail "provision -drive $form"; }
  grep -qF "$(printf '"container":"%s:\\\\.trelk\\\\Stick-103.strovo"' "${form:0:1}")" "$tmp/drv.out" \
    || { cat "$tmp/drv.out" >&2; fail "provision -drive $form: Containerpfad"; }
  [ -f "$tmp/Laufwerk/.trelk/Stick-103.strovo" ] || fail "provision -drive $form: kein Container an der Wurzel"
done
# In cmd, "E:\" keeps its closing quote (backslash-quote is a quote), and
# the value runs on into the next arguments.
step "provision -drive \"$drive_letter:\\\" -label \"Stick 103\" in cmd"
rm -rf "$tmp/Laufwerk"; mkdir -p "$tmp/Laufwerk"
rc=0
# The line goes through a batch file: wine would quote it again if it came
# as an argument of cmd /c.
printf '@"%s" provision -drive "%s:\\" -label "Stick 103" -password x\r\n' "$(winpath "$exe")" "$drive_letter" >"$tmp/drive.cmd"
timeout 120 "$WINE64" cmd /c "$(winpath "$tmp/drive.cmd")" </dev/null >"$tmp/cmd.out" 2>"$tmp/cmd.err" || rc=$?
[ "$rc" = 1 ] || { cat "$tmp/cmd.out" "$tmp/cmd.err" >&2; fail "cmd-Form: Status $rc statt 1"; }
grep -q '^{"ok":false,' "$tmp/cmd.out" || { cat "$tmp/cmd.out" "$tmp/cmd.err" >&2; fail "cmd-Form: keine Fehlerzeile"; }
for want in "$(printf '"error":"-drive \xe2\x80\x9e%s:\\" -label Stick\xe2\x80\x9c ist kein g' "$drive_letter")" \
            "$(printf 'Bitte %s:\\\\ ohne Anf' "$drive_letter")"; do
  grep -qF "$want" "$tmp/cmd.out" || { cat "$tmp/cmd.out" "$tmp/cmd.err" >&2; fail "cmd-Form: es fehlt $want"; }
done
[ -z "$(ls -A "$tmp/Laufwerk")" ] || fail "cmd-Form: es wurde trotzdem etwas geschrieben"

# The later tests of the unlock program find this clone on the drive.
step "clone auf $drive_letter:"
rm -rf "$tmp/Laufwerk"; mkdir -p "$tmp/Laufwerk"
w "$exe" clone "$(winpath "$stick/.trelk/Stick-Jrgen-lmhle-.strovo")" "$drive_letter:" >"$tmp/clone.out"
printf '{"ok":true,"uuid":"%s","container":"%s:\\\\.trelk\\\\Stick-Jrgen-lmhle-.strovo"}\n' "$stick_uuid" "$drive_letter" \
  >"$tmp/clone.want"
same_bytes "$tmp/clone.want" "$tmp/clone.out" "clone auf $drive_letter:: Ergebniszeile"

# ---- 6. the stick's unlock program ----------------------------------------
if [ -f "$root/tests/windows/unlock.sh" ] && [ -f "$stick/Entsperren-Windows.exe" ]; then
  . "$root/tests/windows/unlock.sh"
  unlock_tests "$stick" "Stick-Jrgen-lmhle-.strovo" "$pw" "$tmp/Laufwerk" "$drive_letter"
  unlock_name_tests "$names_container" "$pw" "$stick/Entsperren-Windows.exe"
else
  step "Entsperr-Programm: nicht gebaut, übersprungen"
fi

step "ok ($(($(date +%s) - t_start)) s)"
