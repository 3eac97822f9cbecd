/*
 * Picks the container to open and puts unlock errors into words for the user. Locate tries places
 * from nearest to farthest through Search and stops at the first hit; a path given by the user
 * skips the search and is not checked for existence here.
 */
#include "unlock/locate.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"
#include "stick/stick.h"
#include "vault/vault.h"

namespace unlock {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> Search(const fs::path& dir, bool direct) {
  if (dir.empty()) return std::nullopt;
  if (auto p = stick::FirstContainer(dir / stick::kFolder)) return p;
  if (direct) return stick::FirstContainer(dir);
  return std::nullopt;
}

}  // namespace

strovo::Result<fs::path> Locate(const std::string& f, const fs::path& programDir, const fs::path& workDir,
                                const std::string& programName) {
  if (!f.empty()) return platform::PathFromUtf8(f);
  if (auto p = Search(programDir, true)) return *p;
  fs::path cur = programDir;
  // From /s/X.app/Contents/MacOS the three steps try Contents, X.app and then /s, the folder that
  // holds the bundle. Only .trelk counts there, so a container lying loose in a parent is not
  // picked up. A root folder is its own parent, which ends the climb early.
  for (int level = 0; level < 3 && !cur.empty() && cur.parent_path() != cur; ++level) {
    cur = cur.parent_path();
    if (auto p = Search(cur, false)) return *p;
  }
  if (auto p = Search(workDir, true)) return *p;
  return strovo::Error(
      "kein verschlüsselter Container gefunden.\n"
      "Liegt dieses Programm auf dem Stick? Erwartet wird ein Ordner .trelk daneben.\n"
      "Andernfalls mit Pfad starten:  " + programName + " -f PFAD");
}

const char* const kAlreadyOpen =
    "Dieser Stick ist bereits in einem anderen Fenster ge\u00f6ffnet. Bitte dort weiterarbeiten oder jenes Fenster "
    "schlie\u00dfen und das Programm neu starten.";

std::string UserError(const strovo::Error& err) {
  if (err.is(vault::ErrWrongSecret)) return "Passwort stimmt nicht.";
  if (err.is(vault::ErrLocked)) {
    return "Stick gesperrt: zu viele Fehlversuche. Nur noch über die Trelk-Vault-Verwaltung wiederherstellbar.";
  }
  if (err.is(vault::ErrNotContainer)) return "Diese Datei ist kein Trelk-Vault-Container.";
  if (err.is(vault::ErrBusy)) return kAlreadyOpen;
  // An error of another kind keeps its own message.
  return err.message();
}

}  // namespace unlock
