# Sourced by the Windows test and demo scripts: a wine of the caller's own
# that runs without a display, without installer prompts and without a
# wine server tied to the test job.
#
#   wine_up PREFIX   start a persistent wine server for PREFIX and warm it
#   wine_run ARGS    run a Windows program (wine64 ARGS)
#   wine_down        stop that server

WINE64="${WINE64:-/usr/lib/wine/wine64}"
[ -x "$WINE64" ] || WINE64="$(command -v wine64 || command -v wine)"

wine_up() {
  export WINEPREFIX="$1"
  # The prefix whose server runs: scripts called from here use it as is.
  export STROVO_WINE_PREFIX="$1"
  # Wine turns the Unix side's arguments and file names into UTF-16 by the
  # locale's character set; under C or POSIX an umlaut arrives broken.
  export LC_ALL=C.UTF-8
  export WINEDEBUG=-all
  export WINEARCH=win64
  export WINELOADER="$WINE64"
  # No mono/gecko installers, no desktop menu entries, no display.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export DISPLAY=
  unset WAYLAND_DISPLAY
  mkdir -p "$WINEPREFIX"
  # The server runs apart from the caller (own session, streams closed);
  # one tied to the job keeps ctest waiting for its output to end. It puts
  # itself in the background once it listens, so this returns when it is up.
  setsid wineserver -p </dev/null >/dev/null 2>&1 || true
  # The first start creates the prefix (a few seconds); later ones are quick.
  timeout 300 "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || {
    echo "wine: could not prepare $WINEPREFIX" >&2
    return 1
  }
}

wine_run() { "$WINE64" "$@"; }

wine_down() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
