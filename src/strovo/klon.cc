// The clone command: the same container, byte for byte, onto a further
// stick, with its companion files and optionally the unlock programs.
#include <iostream>
#include <system_error>

#include "common/quote.h"
#include "platform/console.h"
#include "platform/system.h"
#include "stick/stick.h"
#include "strovo/cmd_util.h"
#include "strovo/provision.h"
#include "vault/vault.h"

namespace strovo {

namespace {
std::string text(const fs::path& p) { return platform::PathToUtf8(p); }
}  // namespace

Status runClone(const Args& args, std::ostream& out) {
  const fs::path vorlage = platform::PathFromUtf8(args.at(0));
  auto zielOk = platform::TargetFolder(args.at(1), "Ziellaufwerk");
  if (!zielOk) return zielOk.error();
  const fs::path ziel = *zielOk;

  std::error_code ec;
  (void)fs::status(vorlage, ec);
  if (ec) return Error("Vorlage nicht gefunden: stat " + text(vorlage) + ": " + ec.message());

  const fs::path stickDir = (ziel / stick::kFolder).lexically_normal();
  const fs::path kopie = stickDir / vorlage.filename();

  // A template that already lies where its copy would go would be
  // truncated before it is read. Refuse before anything is written.
  if (fs::exists(kopie, ec) && fs::equivalent(vorlage, kopie, ec))
    return Error("Vorlage und Kopie wären dieselbe Datei: " + text(kopie) +
                 " — die Vorlage liegt schon im Stick-Ordner des Ziels");
  if (fs::path da = ExistingContainer(ziel); !da.empty()) return StickTakenError(da);

  if (args.size() > 2 && !args[2].empty()) {
    const fs::path payload = platform::PathFromUtf8(args[2]);
    if (Status st = walk(payload, copyTree(payload, ziel)); !st)
      return Error("Entsperr-Programme: " + st.error().message());
  }

  if (Status st = MakeDirs(stickDir, FolderAccess::kShared); !st) return st;
  (void)verstecken(stickDir);

  if (Status st = kopiere(vorlage, kopie); !st) return st;

  const std::string uuid = vault::Peek(kopie).uuid;
  if (uuid.empty()) return Error("die kopierte Datei ist kein gültiger Container");

  const fs::path ordner = vorlage.parent_path();
  for (const char* name : {stick::kNoticeFile, stick::kLogoFile, stick::kIconFile, stick::kReadme}) {
    fs::path q = ordner / name;
    if (fs::exists(q, ec)) (void)kopiere(q, stickDir / name);
  }
  (void)stick::aktualisiereHinweisUUID(stickDir / stick::kNoticeFile, uuid);

  out << "{\"ok\":true,\"uuid\":" << quote::Go(uuid) << ",\"container\":" << quote::Go(text(kopie)) << "}\n"
      << std::flush;
  return Status::Ok();
}

Status cmdClone(const Args& args) {
  if (args.size() < 2) usage();
  return runClone(args, platform::Out());
}

}  // namespace strovo
