/*
 * Turns a failed system operation into an Error with a German message. SystemFailure joins the
 * parts in a fixed order: the operation as germanOp words it, then the file and the reason where
 * given, then the hint SysHint has for the kind.
 */
#include "common/syserror.h"

#include <array>
#include <utility>

namespace strovo {

namespace {

std::string_view germanOp(std::string_view op) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kOps{{
      {"open", "Öffnen"},
      {"create", "Anlegen"},
      {"read", "Lesen"},
      {"write", "Schreiben"},
      {"sync", "Festschreiben auf den Datenträger"},
      {"truncate", "Ändern der Dateilänge"},
      {"stat", "Abfragen der Dateiangaben"},
      {"close", "Schließen"},
      {"mkdir", "Anlegen des Ordners"},
      {"readdir", "Lesen des Ordners"},
      {"rename", "Umbenennen"},
      {"remove", "Löschen"},
      {"copy", "Kopieren"},
      {"attributes", "Setzen der Dateiattribute"},
      {"statfs", "Abfragen des Datenträgers"},
      {"lock", "Sperren"},
  }};
  for (const auto& [key, german] : kOps)
    if (key == op) return german;
  // A caller's own words match no key and pass through unchanged; the result then views the
  // caller's characters and must not outlive them.
  return op;
}

}  // namespace

std::string_view SysHint(SysKind kind) {
  switch (kind) {
    case SysKind::NoSpace:
      return "der Datenträger ist voll.";
    case SysKind::TooLarge:
      return "die Datei würde größer, als das Dateisystem erlaubt (FAT32: höchstens 4 GiB − 1 Byte je Datei).";
    case SysKind::ReadOnlyMedium:
      return "der Datenträger ist schreibgeschützt.";
    case SysKind::DeviceIO:
      return "Ein-/Ausgabefehler des Datenträgers: wurde der Stick abgezogen?";
    case SysKind::None:
    case SysKind::Other:
      break;
  }
  return {};
}

Error SystemFailure(std::string_view op, std::string_view file, std::string_view reason, SysKind kind) {
  std::string m(germanOp(op));
  m += " fehlgeschlagen";
  if (!file.empty()) {
    m += ": ";
    m += file;
  }
  if (!reason.empty()) {
    m += " (";
    m += reason;
    m += ')';
  }
  std::string_view hint = SysHint(kind);
  // None and Other have no hint, so their messages end without the dash.
  if (!hint.empty()) {
    m += " \u2014 ";
    m += hint;
  }
  // None is turned into Other, so the returned Error never carries None.
  return Error(std::move(m), kind == SysKind::None ? SysKind::Other : kind);
}

}  // namespace strovo
