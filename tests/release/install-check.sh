#!/usr/bin/env bash
# Installs the Debian package into a brand-new Debian 12 root (minbase) with
# apt, then provisions a stick there with the installed strovo from the
# installed payload folder, and opens it with the stick's own Linux unlock
# program. Run as root; needs debootstrap (installed when missing).
#
#   bash tests/release/install-check.sh DEB [BASE-ROOT]
#
# BASE-ROOT: a Debian 12 minbase root to copy instead of making one (about
# three minutes); it is not changed.
set -euo pipefail
deb="$(realpath "${1:?usage: install-check.sh DEB [BASE-ROOT]}")"
base="${2:-}"
[ "$(id -u)" = 0 ] || { echo "install-check: needs root" >&2; exit 1; }

root="$(mktemp -d /var/tmp/strovo-install-check.XXXX)"
cleanup() {
  umount -l "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

if [ -n "$base" ]; then
  cp -a "$base/." "$root/"
else
  command -v debootstrap >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null; }
  mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"
  debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" >/dev/null
fi
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/" && rm -f "$root/etc/apt/sources.list"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
mount -t proc proc "$root/proc"

chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  DEB="/tmp/$(basename "$deb")" bash -euo pipefail -c '
fail() { echo "install-check: $*" >&2; exit 1; }
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$DEB" >/dev/null
echo "install-check: $(strovo --version) installed ($(dpkg-query -W -f="\${Version}" strovo))"
payload=/usr/share/strovo/payload
for f in Entsperren-Windows.exe Entsperren-Linux LIESMICH.txt; do
  [ -f "$payload/$f" ] || fail "$payload/$f fehlt"
done

mkdir -p /tmp/inhalt /tmp/stick
printf "Grüße vom frischen Debian\n" >/tmp/inhalt/Brief.txt
pw=Sommer-Regen-42
result="$(strovo provision -drive /tmp/stick -label "Stick 1" -systems windows,linux \
  -password "$pw" -payload "$payload" -content /tmp/inhalt/Brief.txt)"
echo "install-check: $result"
case "$result" in "{\"ok\":true,"*) ;; *) fail "provision" ;; esac
for f in Entsperren-Windows.exe Entsperren-Linux LIESMICH.txt; do
  cmp -s "$payload/$f" "/tmp/stick/$f" || fail "$f auf dem Stick ist nicht die Datei aus $payload"
done
container="$(printf "%s" "$result" | sed -n "s/.*\"container\":\"\([^\"]*\)\".*/\1/p")"
strovo list "$container" "$pw" | grep -q "Brief.txt" || fail "list zeigt Brief.txt nicht"

# The stick opens with its own unlock program, which answers with the list.
cd /tmp/stick
printf "%s\n" "$pw" | ./Entsperren-Linux -no-browser -password-stdin >/tmp/unlock.out 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "^Oberfläche: " /tmp/unlock.out && break; sleep 0.1; done
grep -q "^Entsperrt.$" /tmp/unlock.out || fail "nicht entsperrt: $(cat /tmp/unlock.out)"
url="$(sed -n "s/^Oberfläche: //p" /tmp/unlock.out)"
port="${url#http://127.0.0.1:}"; port="${port%%/*}"
token="${url##*t=}"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf "GET /api/files HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nX-TK-Token: %s\r\nConnection: close\r\n\r\n" "$port" "$token" >&3
answer="$(timeout 10 cat <&3)"
exec 3<&-
case "$answer" in "HTTP/1.1 200"*Brief.txt*) ;; *) fail "Liste: $answer" ;; esac
kill -TERM "$pid"
wait "$pid" || fail "Entsperren-Linux endete mit $?"
grep -q "^Versiegelt.$" /tmp/unlock.out || fail "nicht versiegelt: $(cat /tmp/unlock.out)"
echo "install-check: stick provisioned from $payload and opened with its Entsperren-Linux"
'
echo "install-check: ok"
