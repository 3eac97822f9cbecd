# Sourced by tests/windows/e2e.sh: the stick's Entsperren-Windows.exe under
# wine, driven by curl from Linux.
#
#   unlock_tests STICK CONTAINER-NAME PASSWORD DRIVE-DIR DRIVE-LETTER
#
# STICK holds the stick the tests work on; DRIVE-DIR, mapped to the drive
# DRIVE-LETTER, holds a copy of its container in .trelk at the drive root.
#
# Expects from e2e.sh: w, winpath, fail, step, same_bytes, $tmp, $lin,
# $build, $src, $WINE64. Every wait has a time limit; unlock_cleanup ends
# whatever is still running.

unlock_pids=()

unlock_cleanup() {
  local p
  for p in "${unlock_pids[@]}"; do { kill -KILL "$p" && wait "$p"; } 2>/dev/null || true; done
  unlock_pids=()
}

# unlock_start EXE WORKDIR OUT ERR [ARGS...]: starts the program in the
# background with WORKDIR as working folder; sets unlock_pid.
unlock_start() {
  local exe="$1" wd="$2" out="$3" err="$4"
  shift 4
  (cd "$wd" && exec "$WINE64" "$exe" "$@" </dev/null >"$out" 2>"$err") &
  unlock_pid=$!
  unlock_pids+=("$unlock_pid")
}

# wait_for FILE PATTERN SECONDS: until a line of FILE matches (grep -E).
wait_for() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_exit PID SECONDS: until the process has ended; sets exit_status.
wait_exit() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      exit_status=0
      wait "$1" || exit_status=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# api METHOD PATH [curl args...]: body to $tmp/body, status to stdout.
api() {
  local m="$1" p="$2"
  shift 2
  curl -sS --max-time 60 -o "$tmp/body" -w '%{http_code}' -X "$m" -H "X-TK-Token: $token" "$@" "$base$p"
}

expect_api() {
  local want_status="$1" want_body="$2" got
  shift 2
  got="$(api "$@")" || fail "curl $*: keine Antwort"
  [ "$got" = "$want_status" ] || { cat "$tmp/body" >&2; fail "$1 $2: Status $got statt $want_status"; }
  if [ -n "$want_body" ]; then
    printf '%s\n' "$want_body" >"$tmp/want"
    same_bytes "$tmp/want" "$tmp/body" "$1 $2: Antwort"
  fi
}

# The id of the entry NAME in a file list ($tmp/body).
entry_id() {
  grep -o "{\"id\":\"[0-9a-f]*\",\"name\":\"$1\"" "$tmp/body" | sed 's/{"id":"\([0-9a-f]*\)".*/\1/'
}

unlock_tests() {
  local stick="$1" name="$2" pw="$3" drive="$4" letter="$5" uexe="$1/Entsperren-Windows.exe"
  local t0
  t0=$(date +%s)

  # -h: the same usage text as the Linux program, status 0.
  if [ -x "$build/strovo-unlock" ]; then
    step "Entsperr-Programm: -h"
    local rc=0
    "$build/strovo-unlock" -h >"$tmp/uh.lin" 2>&1 || true
    w "$uexe" -h >"$tmp/uh.win" 2>&1 || rc=$?
    [ "$rc" = 0 ] || fail "Entsperren-Windows.exe -h: Status $rc"
    grep -q 'Browser nicht automatisch öffnen' "$tmp/uh.win" || fail "-h: Hilfetext fehlt"
    # The same text, naming the program as it lies on the stick.
    sed 's/^Usage of strovo-unlock:$/Usage of Entsperren-Windows.exe:/' "$tmp/uh.lin" >"$tmp/uh.want"
    same_bytes "$tmp/uh.want" "$tmp/uh.win" "Entsperren-Windows.exe -h weicht von strovo-unlock -h ab"
  fi

  # No container anywhere: the walk-up ends at the drive root, then the
  # fatal message in UTF-8 on stderr.
  step "Entsperr-Programm ohne Container"
  mkdir -p "$tmp/leer/Ordner"
  map_drive "$tmp/leer"
  cp "$uexe" "$tmp/leer/Ordner/Entsperren-Windows.exe"
  unlock_start "$mapped:\\Ordner\\Entsperren-Windows.exe" "$tmp/leer" "$tmp/f.out" "$tmp/f.err" -no-browser
  wait_for "$tmp/f.err" 'Fenster schließt in 20 Sekunden\.' 60 || { cat "$tmp/f.err" >&2; fail "keine Fehlermeldung ohne Container"; }
  { kill -KILL "$unlock_pid" && wait "$unlock_pid"; } 2>/dev/null || true
  printf 'Fehler: kein verschl\xc3\xbcsselter Container gefunden.\nLiegt dieses Programm auf dem Stick? Erwartet wird ein Ordner .trelk daneben.\nAndernfalls mit Pfad starten:  Entsperren-Windows.exe -f PFAD\nFenster schlie\xc3\x9ft in 20 Sekunden.\n' \
    >"$tmp/f.want"
  same_bytes "$tmp/f.want" "$tmp/f.err" "Meldung ohne Container"

  # Three folder levels below a drive root that holds .trelk, started from
  # a working folder without a container: only the walk-up finds it.
  step "Entsperr-Programm: Suche nach oben bis $letter:\\"
  local deep="$drive/Trelk Vault.app/Contents/Windows Ä"
  mkdir -p "$deep"
  cp "$uexe" "$deep/Entsperren-Windows.exe"
  unlock_start "$letter:\\Trelk Vault.app\\Contents\\Windows Ä\\Entsperren-Windows.exe" "$tmp/leer" "$tmp/d.out" "$tmp/d.err" -no-browser
  wait_for "$tmp/d.out" '^Oberfläche: http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{64}$' 60 \
    || { cat "$tmp/d.out" "$tmp/d.err" >&2; fail "Suche nach oben: keine Adresse"; }
  grep -qx "Trelk Vault — $name" "$tmp/d.out" || { cat "$tmp/d.out" >&2; fail "Suche nach oben: falscher Container"; }
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$tmp/d.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$tmp/d.out")"
  # It opened the drive's copy: a wrong secret counts there only.
  expect_api 401 '{"error":"Passwort stimmt nicht."}' POST /api/unlock --data-binary '{"secret":"falsch"}'
  "$lin" info "$drive/.trelk/$name" | grep -q '^Fehlversuche: 1 von 10$' || fail "Suche nach oben: nicht der Container des Laufwerks"
  "$lin" info "$stick/.trelk/$name" | grep -q '^Fehlversuche: 0 von 10$' || fail "Suche nach oben: Container des Sticks verändert"
  expect_api 200 '{"ok":true}' POST /api/lock
  wait_exit "$unlock_pid" 30 || fail "Suche nach oben: Programm endet nicht nach /api/lock"

  # A folder past 260 characters, as a copy of the stick deep below a
  # user's documents: the program finds the container beside itself and
  # opens it.
  step "Entsperr-Programm in einem Ordner über 260 Zeichen"
  local long="$tmp/lang-stick" i got
  for i in 1 2 3 4 5; do long="$long/Kopie des Sticks mit einem recht langen Ordnernamen Nummer $i"; done
  mkdir -p "$long/.trelk"
  cp "$stick/.trelk/$name" "$long/.trelk/$name"
  cp "$uexe" "$long/Entsperren-Windows.exe"
  local longwin
  longwin="$(winpath "$long/.trelk/$name")"
  [ "${#longwin}" -gt 300 ] || fail "langer Pfad: nur ${#longwin} Zeichen"
  unlock_start "$long/Entsperren-Windows.exe" "$tmp/leer" "$tmp/l.out" "$tmp/l.err" -no-browser
  wait_for "$tmp/l.out" '^Oberfläche: http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{64}$' 60 \
    || { cat "$tmp/l.out" "$tmp/l.err" >&2; fail "langer Pfad: keine Adresse"; }
  grep -qx "Trelk Vault — $name" "$tmp/l.out" || { cat "$tmp/l.out" >&2; fail "langer Pfad: falscher Container"; }
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$tmp/l.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$tmp/l.out")"
  printf '{"secret":"%s"}' "$pw" >"$tmp/secret.json"
  expect_api 200 '{"ok":true}' POST /api/unlock -H 'Content-Type: application/json' --data-binary @"$tmp/secret.json"
  expect_api 200 '' GET /api/files
  [ -n "$(entry_id Grüße.txt)" ] || { cat "$tmp/body" >&2; fail "langer Pfad: Grüße.txt fehlt"; }
  # The page shows the stick's free space from there too.
  got="$(curl -sS --max-time 30 "$base/api/info")"
  case "$got" in *'"free":'[1-9]*) ;; *) fail "langer Pfad: /api/info ohne freien Platz: $got" ;; esac
  expect_api 200 '{"ok":true}' POST /api/lock
  wait_exit "$unlock_pid" 30 || fail "langer Pfad: Programm endet nicht nach /api/lock"

  # The stick's own program at the stick root.
  step "Entsperr-Programm vom Stick: entsperren, auflisten, hoch- und herunterladen, versiegeln"
  unlock_start "$uexe" "$tmp/leer" "$tmp/u.out" "$tmp/u.err" -no-browser
  wait_for "$tmp/u.out" '^Oberfläche: http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{64}$' 60 \
    || { cat "$tmp/u.out" "$tmp/u.err" >&2; fail "keine Adresse"; }
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$tmp/u.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$tmp/u.out")"
  printf 'Trelk Vault \xe2\x80\x94 %s\nOberfl\xc3\xa4che: %s/?t=%s\n' "$name" "$base" "$token" >"$tmp/u.want"
  same_bytes "$tmp/u.want" "$tmp/u.out" "Konsolenzeilen"

  # Started a second time on the same stick, it serves no second writer:
  # it says where the stick is open and closes like any fatal error.
  step "Entsperr-Programm: zweiter Start auf demselben Stick"
  local first_pid="$unlock_pid"
  unlock_start "$uexe" "$tmp/leer" "$tmp/z.out" "$tmp/z.err" -no-browser
  wait_for "$tmp/z.err" '^Fenster schließt in 20 Sekunden\.$' 60 \
    || { cat "$tmp/z.out" "$tmp/z.err" >&2; fail "zweiter Start: keine Meldung"; }
  { kill -KILL "$unlock_pid" && wait "$unlock_pid"; } 2>/dev/null || true
  printf 'Fehler: Dieser Stick ist bereits in einem anderen Fenster ge\xc3\xb6ffnet. Bitte dort weiterarbeiten oder jenes Fenster schlie\xc3\x9fen und das Programm neu starten.\nFenster schlie\xc3\x9ft in 20 Sekunden.\n' >"$tmp/z.want"
  same_bytes "$tmp/z.want" "$tmp/z.err" "zweiter Start"
  [ ! -s "$tmp/z.out" ] || { cat "$tmp/z.out" >&2; fail "zweiter Start: bedient die Seite"; }
  unlock_pid="$first_pid"

  # Sealed: info is open, the container routes answer 401.
  local got
  got="$(curl -sS --max-time 30 "$base/api/info")"
  case "$got" in
    '{"brand":"","logo":false,"max":10,"notice":"Bitte zurückgeben — danke…","owner":"Jürgen Müller","tries":0,"unlocked":false,"uuid":"'*) ;;
    *) fail "/api/info (versiegelt): $got" ;;
  esac
  expect_api 401 '{"error":"Container ist versiegelt."}' GET /api/files
  got="$(curl -sS --max-time 30 -o "$tmp/body" -w '%{http_code}' -H "X-TK-Token: ${token^^}" "$base/api/files")"
  [ "$got" = 401 ] && [ "$(cat "$tmp/body")" = unauthorized ] || fail "Token in Großbuchstaben: $got $(cat "$tmp/body")"

  # A wrong secret counts; the right one (with umlauts) opens.
  expect_api 401 '{"error":"Passwort stimmt nicht."}' POST /api/unlock -H 'Content-Type: application/json' \
    --data-binary '{"secret":"falsch"}'
  printf '{"secret":"%s"}' "$pw" >"$tmp/secret.json"
  expect_api 200 '{"ok":true}' POST /api/unlock -H 'Content-Type: application/json' --data-binary @"$tmp/secret.json"
  got="$(curl -sS --max-time 30 "$base/api/info")"
  case "$got" in *'"tries":0,"unlocked":true,'*) ;; *) fail "/api/info (offen): $got" ;; esac

  expect_api 200 '' GET /api/files
  local f id
  for f in Grüße.txt Größe.bin leer.txt; do
    [ -n "$(entry_id "$f")" ] || { cat "$tmp/body" >&2; fail "/api/files: $f fehlt"; }
  done
  cp "$tmp/body" "$tmp/files1"

  # Downloads: the bytes stored by strovo.exe at provisioning.
  for f in Grüße.txt Größe.bin leer.txt; do
    cp "$tmp/files1" "$tmp/body"
    id="$(entry_id "$f")"
    got="$(curl -sS --max-time 60 -o "$tmp/dl" -D "$tmp/dl.h" -w '%{http_code}' -H "X-TK-Token: $token" "$base/api/file/$id")"
    [ "$got" = 200 ] || fail "Download $f: Status $got"
    cmp "$src/$f" "$tmp/dl" || fail "Download $f: Bytes weichen ab"
  done
  grep -qi "^Content-Disposition: attachment; filename\*=UTF-8''leer.txt" "$tmp/dl.h" || fail "Download: Content-Disposition"

  # Uploads: two files in one request (one of several chunks), names with
  # umlauts, one given as a full Windows path; a plain field is skipped.
  head -c 2500000 /dev/urandom >"$tmp/hoch.bin"
  printf 'Änderung vom Empfänger\n' >"$tmp/notiz.txt"
  expect_api 200 '{"ok":true}' POST /api/upload -F "f=@$tmp/hoch.bin;filename=Groß hoch.bin" \
    -F "f=@$tmp/notiz.txt;filename=C:\\Users\\Jörg\\Notiz Ü.txt" -F 'feld=wert'
  expect_api 200 '' GET /api/files
  for f in "Groß hoch.bin" "Notiz Ü.txt"; do
    [ -n "$(entry_id "$f")" ] || { cat "$tmp/body" >&2; fail "nach Upload: $f fehlt"; }
  done
  [ "$(grep -o '"id":' "$tmp/body" | wc -l)" = 5 ] || { cat "$tmp/body" >&2; fail "nach Upload: nicht fünf Einträge"; }
  cp "$tmp/body" "$tmp/files2"
  id="$(entry_id "Groß hoch.bin")"
  got="$(curl -sS --max-time 60 -o "$tmp/dl" -D "$tmp/dl.h" -w '%{http_code}' "$base/api/file/$id?t=$token")"
  [ "$got" = 200 ] || fail "Download nach Upload: Status $got"
  cmp "$tmp/hoch.bin" "$tmp/dl" || fail "Upload/Download: Bytes weichen ab"
  grep -qi "^Content-Disposition: attachment; filename\*=UTF-8''Gro%C3%9F%20hoch.bin" "$tmp/dl.h" \
    || fail "Download nach Upload: Content-Disposition"

  # Delete one entry.
  cp "$tmp/files2" "$tmp/body"
  id="$(entry_id "leer.txt")"
  expect_api 200 '{"ok":true}' POST "/api/delete/$id"
  expect_api 404 '{"error":"Datei nicht im Container."}' GET "/api/file/$id"

  # Long requests are answered, never left hanging. 10,000 characters is
  # beyond the HTTP library's limit for the request line (it answers 414);
  # 8,000 reach the routes: an open one, a guarded one and an entry id. A
  # Range header of 8,000 characters goes through the library's regular
  # expression (a thread with too small a stack never answers).
  step "Entsperr-Programm: lange Pfade und Kopfzeilen"
  local long n
  long="$(head -c 10000 /dev/zero | tr '\0' a)"
  got="$(curl -sS --max-time 30 -o "$tmp/body" -w '%{http_code}' "$base/$long")" || fail "Pfad mit 10.000 Zeichen: keine Antwort"
  case "$got" in 404 | 414) ;; *) fail "Pfad mit 10.000 Zeichen: Status $got" ;; esac
  got="$(curl -sS --max-time 30 -o "$tmp/body" -w '%{http_code}' -H "X-TK-Token: $token" "$base/api/file/$long")" \
    || fail "/api/file/ mit 10.000 Zeichen: keine Antwort"
  case "$got" in 404 | 414) ;; *) fail "/api/file/ mit 10.000 Zeichen: Status $got" ;; esac
  long="${long:0:8000}"
  got="$(curl -sS --max-time 30 -o "$tmp/body" -w '%{http_code}' "$base/$long")" || fail "Pfad mit 8.000 Zeichen: keine Antwort"
  [ "$got" = 404 ] && [ "$(cat "$tmp/body")" = "404 page not found" ] || fail "Pfad mit 8.000 Zeichen: $got"
  expect_api 404 '{"error":"Datei nicht im Container."}' GET "/api/file/$long"
  expect_api 404 '' POST "/api/delete/$long"
  n="$(printf '0-1,%.0s' $(seq 2000))"
  got="$(curl -sS --max-time 30 -o "$tmp/body" -w '%{http_code}' -H "Range: bytes=${n%,}" "$base/api/info")" \
    || fail "Range-Kopfzeile mit 8.000 Zeichen: keine Antwort"
  # Still serving after all that.
  expect_api 200 '' GET /api/files

  # Seal: the answer, then "Versiegelt." and status 0.
  expect_api 200 '{"ok":true}' POST /api/lock
  wait_exit "$unlock_pid" 30 || fail "Programm endet nicht nach /api/lock"
  [ "$exit_status" = 0 ] || fail "Programm endet mit Status $exit_status"
  printf 'Trelk Vault \xe2\x80\x94 %s\nOberfl\xc3\xa4che: %s/?t=%s\nVersiegelt.\n' "$name" "$base" "$token" >"$tmp/u.want"
  same_bytes "$tmp/u.want" "$tmp/u.out" "Konsolenzeilen nach dem Versiegeln"
  [ ! -s "$tmp/u.err" ] || { cat "$tmp/u.err" >&2; fail "Entsperr-Programm schreibt auf stderr"; }

  # What the Windows program changed opens with the Linux tool.
  step "Container nach dem Entsperr-Programm unter Linux"
  "$lin" list "$stick/.trelk/$name" "$pw" >"$tmp/l3"
  grep -q ' Groß hoch.bin$' "$tmp/l3" && grep -q ' Notiz Ü.txt$' "$tmp/l3" || { cat "$tmp/l3" >&2; fail "Uploads fehlen unter Linux"; }
  grep -q ' leer.txt$' "$tmp/l3" && fail "gelöschter Eintrag unter Linux noch da"
  rm -rf "$tmp/x3"
  "$lin" extract "$stick/.trelk/$name" "$pw" "$tmp/x3" >/dev/null
  cmp "$tmp/hoch.bin" "$tmp/x3/Groß hoch.bin" || fail "Upload unter Linux: Bytes weichen ab"
  cmp "$tmp/notiz.txt" "$tmp/x3/Notiz Ü.txt" || fail "Upload unter Linux: Notiz weicht ab"
  "$lin" info "$stick/.trelk/$name" | grep -q '^Fehlversuche: 0 von 10$' || fail "Fehlversuche nach dem Entsperren nicht zurückgesetzt"

  # Ctrl+C (wine hands a SIGINT to the program as a console control event)
  # ends an unlocked run like a seal: "Versiegelt.", status 0, and the
  # container still opens with what it held.
  step "Entsperr-Programm: Strg+C versiegelt"
  "$lin" list "$stick/.trelk/$name" "$pw" >"$tmp/l4.before"
  unlock_start "$uexe" "$tmp/leer" "$tmp/c.out" "$tmp/c.err" -no-browser
  wait_for "$tmp/c.out" '^Oberfläche: http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{64}$' 60 \
    || { cat "$tmp/c.out" "$tmp/c.err" >&2; fail "Strg+C: keine Adresse"; }
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$tmp/c.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$tmp/c.out")"
  expect_api 200 '{"ok":true}' POST /api/unlock -H 'Content-Type: application/json' --data-binary @"$tmp/secret.json"
  kill -INT "$unlock_pid"
  wait_exit "$unlock_pid" 30 || fail "Strg+C: Programm endet nicht"
  [ "$exit_status" = 0 ] || fail "Strg+C: Status $exit_status"
  [ "$(tail -n 1 "$tmp/c.out")" = "Versiegelt." ] || { cat "$tmp/c.out" >&2; fail "Strg+C: kein \"Versiegelt.\""; }
  "$lin" list "$stick/.trelk/$name" "$pw" >"$tmp/l4.after" || fail "Strg+C: Container öffnet nicht"
  same_bytes "$tmp/l4.before" "$tmp/l4.after" "Strg+C: Inhalt"

  step "Entsperr-Programm: ok ($(($(date +%s) - t0)) s)"
}

# unlock_name_tests CONTAINER PASSWORD UEXE: the unlock program serving the
# container of names Windows cannot hold (e2e.sh, section 4; expects
# odd_names, odd_escaped, normals and names_src from there). A download
# writes nothing on this side: the bytes go to the browser, which picks the
# name it saves under. So every entry, odd name or not, comes whole with
# status 200, its stored name percent-escaped in Content-Disposition.
unlock_name_tests() {
  local container="$1" pw="$2" uexe="$3" got id name want f i
  mkdir -p "$tmp/leer"
  step "Entsperr-Programm: Download von Namen, die Windows nicht kennt"
  unlock_start "$uexe" "$tmp/leer" "$tmp/n.out" "$tmp/n.err" -no-browser -f "$(winpath "$container")"
  wait_for "$tmp/n.out" '^Oberfläche: http://127\.0\.0\.1:[0-9]+/\?t=[0-9a-f]{64}$' 60 \
    || { cat "$tmp/n.out" "$tmp/n.err" >&2; fail "Namen-Container: keine Adresse"; }
  base="$(sed -n 's/^Oberfläche: \(http:\/\/127\.0\.0\.1:[0-9]*\)\/?t=.*/\1/p' "$tmp/n.out")"
  token="$(sed -n 's/^Oberfläche: .*?t=\([0-9a-f]*\)$/\1/p' "$tmp/n.out")"
  printf '{"secret":"%s"}' "$pw" >"$tmp/secret.json"
  expect_api 200 '{"ok":true}' POST /api/unlock -H 'Content-Type: application/json' --data-binary @"$tmp/secret.json"
  expect_api 200 '' GET /api/files
  perl -MJSON::PP -e 'local $/; binmode STDOUT, ":utf8"; print "$_->{id}\t$_->{name}\n" for @{decode_json(<STDIN>)}' \
    <"$tmp/body" >"$tmp/n.ids"

  # The stored name and the header's escaped form of each entry.
  declare -A escaped=([Ordner./x.txt]='Ordner.%2Fx.txt' [a:b.txt]='a%3Ab.txt')
  for f in "${normals[@]}"; do escaped["$f"]="$f"; done
  for i in "${!odd_names[@]}"; do escaped["${odd_names[$i]}"]="${odd_escaped[$i]}"; done
  [ "$(wc -l <"$tmp/n.ids")" = "${#escaped[@]}" ] || { cat "$tmp/body" >&2; fail "Namen-Container: /api/files zählt falsch"; }
  while IFS=$'\t' read -r id name; do
    want="${escaped[$name]:-}"
    [ -n "$want" ] || fail "Namen-Container: unerwarteter Eintrag $name"
    got="$(curl -sS --max-time 60 -o "$tmp/dl" -D "$tmp/dl.h" -w '%{http_code}' -H "X-TK-Token: $token" "$base/api/file/$id")"
    [ "$got" = 200 ] || fail "Download $name: Status $got"
    cmp "$names_src/$name" "$tmp/dl" || fail "Download $name: Bytes weichen ab"
    grep -qxF "Content-Disposition: attachment; filename*=UTF-8''$want"$'\r' "$tmp/dl.h" \
      || { cat "$tmp/dl.h" >&2; fail "Download $name: Content-Disposition"; }
  done <"$tmp/n.ids"

  expect_api 200 '{"ok":true}' POST /api/lock
  wait_exit "$unlock_pid" 30 || fail "Namen-Container: Programm endet nicht nach /api/lock"
  [ "$exit_status" = 0 ] || fail "Namen-Container: Status $exit_status"
  [ ! -s "$tmp/n.err" ] || { cat "$tmp/n.err" >&2; fail "Namen-Container: Ausgabe auf stderr"; }
}
