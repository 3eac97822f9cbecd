// The usage text, printed when a command word or arguments are missing.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/format.h"
#include "strovo/commands.h"

namespace strovo {

namespace {
// The check below counts UTF-8 bytes, not characters: an umlaut takes two and the dash in the
// title three. An edit that shifts the text before verify stops the build, so new commands go at
// the end. It looks only at how those bytes end, so an edit that keeps the length passes
// unnoticed.
constexpr std::string_view kUsage =
    "strovo \u2014 Trelk Vault Container-Werkzeug\n"
    "\n"
    "  strovo create  <datei.strovo> <passwort>      Container anlegen (+ Recovery-Key)\n"
    "  strovo add     <datei.strovo> <passwort> <datei...>\n"
    "  strovo list    <datei.strovo> <passwort>\n"
    "  strovo extract <datei.strovo> <passwort> <zielordner>\n"
    "  strovo info    <datei.strovo>                 UUID und Fehlversuche anzeigen\n"
    "\n"
    "  strovo pack    <ordner> <ziel.strovo> <passwort>\n"
    "                                                Ordner verschl\u00fcsseln (z.B. f\u00fcr die Cloud)\n"
    "  strovo unpack  <datei.strovo> <passwort> <zielordner>\n"
    "  strovo clone   <vorlage.strovo> <ziellaufwerk> [payload-ordner]\n"
    "                                                Denselben Inhalt auf einen weiteren Stick\n"
    "  strovo provision -drive E:\\ -label \"Stick 103\" -payload DIR [-password PW]\n"
    "                                                Stick einrichten, JSON ausgeben\n"
    "\n"
    "  strovo verify  <datei.strovo> <passwort>      Alle Dateien auf Besch\u00e4digung pr\u00fcfen\n"
    "  strovo compact <datei.strovo> <passwort>      Speicher gel\u00f6schter Dateien freigeben";
// The first 870 bytes are the text before verify and compact, unchanged.
static_assert(kUsage.substr(0, 870).ends_with("JSON ausgeben"));
}  // namespace

// Does not return, so nothing after a call to it runs. std::exit ends the program with status 2
// and leaves the local objects of the callers undestroyed.
void usage() {
  Print(kUsage);
  Print("\n");
  std::fflush(stdout);
  std::exit(2);
}

}  // namespace strovo
