#include "unlock/locate.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/file.h"
#include "platform/system.h"
#include "vault/vault.h"

namespace unlock {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExt = ".strovo";

// The entry of dir matching "*.strovo" whose name comes first in byte
// order. Names are compared exactly, so "X.STROVO" does not match; a
// folder with a matching name counts like a file. The folder is listed
// through the platform, which reaches it at any path length (a stick's
// folder deep below a Windows user's documents runs past 260 characters).
std::optional<fs::path> FirstMatch(const fs::path& dir) {
  auto entries = platform::ListFolder(dir);
  if (!entries.ok()) return std::nullopt;
  std::optional<std::string> best;
  for (const platform::FolderEntry& e : *entries) {
    std::string name = platform::PathToUtf8(e.name);
    if (name.size() < kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) continue;
    if (!best || name < *best) best = name;
  }
  if (!best) return std::nullopt;
  return dir / platform::PathFromUtf8(*best);
}

std::optional<fs::path> Search(const fs::path& dir, bool direct) {
  if (dir.empty()) return std::nullopt;
  if (auto p = FirstMatch(dir / ".trelk")) return p;
  if (direct) return FirstMatch(dir);
  return std::nullopt;
}

}  // namespace

strovo::Result<fs::path> Locate(const std::string& f, const fs::path& programDir, const fs::path& workDir,
                                const std::string& programName) {
  if (!f.empty()) return platform::PathFromUtf8(f);
  if (auto p = Search(programDir, true)) return *p;
  fs::path cur = programDir;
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
  return err.message();
}

}  // namespace unlock
