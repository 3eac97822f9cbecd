// The provision command: one run turns a drive (or any folder) into a
// ready stick and reports everything the recording program needs as one
// JSON line.
#include "strovo/provision.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/flags.h"
#include "common/json.h"
#include "common/names.h"
#include "common/unicode.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "stick/stick.h"
#include "strovo/cmd_util.h"
#include "strovo/passwort.h"
#include "vault/format.h"
#include "vault/vault.h"

namespace strovo {

namespace {

// The command line as parsed. password, companykey and birthdate hold secrets in plain strings,
// which runProvision wipes when it returns.
struct Flags {
  std::string drive, label, payload, password, pwtype, birthdate, content, companykey, owner, notice, brandname,
      brandlogo, icon, systems;
  bool hardlock = false, readonly = false;
  std::int64_t failmax = 0;

  // fs receives pointers to these members, so the object must stay in place until Parse has run.
  void define(flags::FlagSet& fs) {
    fs.String(&drive, "drive", "", "Zielverzeichnis bzw. Laufwerk, z.B. E:\\");
    fs.String(&label, "label", "", "Beschriftung, z.B. \"Stick 103\"");
    fs.String(&payload, "payload", "", "Ordner mit den Entsperr-Programmen");
    fs.String(&password, "password", "", "Passwort (leer = wird erzeugt)");
    fs.String(&pwtype, "pwtype", "stark", "Art des erzeugten Passworts: stark, worte, ziffern oder geburtstag");
    fs.String(&birthdate, "birthdate", "", "Geburtsdatum TTMMJJJJ, nur bei -pwtype geburtstag");
    fs.Bool(&hardlock, "hardlock", false, "Nach Fehlversuchen nur sperren statt löschen (Recovery-Key bleibt gültig)");
    fs.Bool(&readonly, "readonly", false, "Schreibgeschützt: Empfänger kann lesen, aber nichts ändern");
    fs.String(&content, "content", "",
              "Dateien, die gleich mit hineinkommen (kommagetrennt). Bei -readonly der einzige Weg.");
    fs.Int(&failmax, "failmax", 0, "Fehlversuche bis zur Sperre (0 = Standard)");
    fs.String(&companykey, "companykey", "", "Firmen-Masterkey für Slot 2 (optional)");
    fs.String(&owner, "owner", "", "Eigentümer, wird beim Entsperren angezeigt");
    fs.String(&notice, "notice", "", "Zusätzlicher Hinweistext beim Entsperren");
    fs.String(&brandname, "brandname", "", "Firmenname für den Entsperr-Bildschirm");
    fs.String(&brandlogo, "brandlogo", "", "Pfad zu einem Logo (PNG), wird auf den Stick kopiert");
    fs.String(&icon, "icon", "", "Pfad zu einer .ico für das Laufwerkssymbol");
    fs.String(&systems, "systems", "windows",
              "Für welche Systeme der Stick gedacht ist: windows, macos, linux (kommagetrennt, oder alle)");
  }
};

// Both birth-date types differ from the others in two places: how the password is made, and that
// failed attempts lock the stick instead of erasing it.
bool istGeburtstag(std::string_view t) { return t == "geburtstag" || t == "geburtstag-pur"; }

}  // namespace

std::string sanitize(std::string_view label) {
  // Working on bytes gives the same result as on code points: every byte
  // of a non-ASCII character (and every invalid byte) is 0x80 or above
  // and dropped, and ASCII bytes are their own characters.
  std::string out;
  for (char c : label) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      out += c;
    else if (c == ' ')
      out += '-';
  }
  return out;
}

// The returned string contains the password and the recovery key in plain text; wiping it is up to
// the caller.
std::string provisionJSON(const provisionResult& r) {
  json::Writer w;
  w.BeginObject()
      .Key("ok").Bool(r.OK)
      .Key("uuid").String(r.UUID)
      .Key("recovery_key").String(r.RecoveryKey)
      .Key("password").String(r.Password)
      .Key("container").String(r.Container)
      .Key("label").String(r.Label)
      .Key("company_slot").Bool(r.CompanySlot)
      .Key("entropie_bits").Int(r.Entropie)
      .Key("readonly").Bool(r.ReadOnly);
  if (!r.Error.empty()) w.Key("error").String(r.Error);
  w.EndObject();
  return w.take();
}

// Runs in a fixed order: parse, refuse a taken target, settle the password, check the room, then
// copy the programs, create the container, write the notice, add the content and tidy up. The
// checks come first so that a refused run has written nothing to the drive.
RunEnd runProvision(const Args& args, std::ostream& out, std::ostream& err) {
  Flags f;
  flags::FlagSet fs("provision");
  f.define(fs);
  auto parsed = fs.Parse(args);
  if (!parsed.ok()) {
    err << parsed.output << std::flush;
    // The parser's text is already on err, so failure stays Ok and only the exit code is passed
    // on.
    return {Status::Ok(), true, parsed.exitCode()};
  }

  if (f.drive.empty()) return {Error("-drive fehlt"), false, 0};

  // Every outcome from here on is one result line.
  auto report = [&](const provisionResult& r) {
    std::string line = provisionJSON(r);  // holds the password and recovery key
    // Declared after line, so its destructor runs while line still exists.
    platform::WipeOnExit wipeLine(line);
    out << line << '\n' << std::flush;
    return RunEnd{Status::Ok(), !r.OK, r.OK ? 0 : 1};
  };
  // The other fields keep their defaults, so a failure line still carries every regular key, with
  // empty strings, false or 0.
  auto failWith = [&](std::string meldung) {
    provisionResult r;
    r.Error = std::move(meldung);
    return report(r);
  };

  auto ziel = platform::TargetFolder(f.drive, "-drive");
  if (!ziel) return failWith(ziel.error().message());
  if (fs::path da = ExistingContainer(*ziel); !da.empty()) return failWith(StickTakenError(da).message());

  platform::Secret passwort;
  // Must stand before the guard below, which wipes opts.CompanyKey and so has to be destroyed
  // first.
  vault::CreateOptions opts;
  // Every way out of here wipes the secrets it handled.
  platform::WipeOnExit wipeSecrets(f.password, f.companykey, f.birthdate, opts.CompanyKey);
  // A given password takes precedence; -birthdate is then not looked at for making one.
  if (!f.password.empty()) {
    passwort = platform::Secret(f.password);
  } else if (istGeburtstag(f.pwtype)) {
    // The comparison sets mitZusatz: "geburtstag" gets the six random digits, "geburtstag-pur" the
    // date alone.
    auto pw = GeburtstagPasswort(f.birthdate, f.pwtype == "geburtstag");
    if (!pw) return failWith(pw.error().message());
    passwort = std::move(*pw);
  } else {
    passwort = PasswortErzeugen(f.pwtype);
  }

  opts.CompanyKey = f.companykey;
  opts.FailAction = (f.hardlock || istGeburtstag(f.pwtype)) ? vault::FailActionLock : vault::FailActionErase;
  opts.FailMax = f.failmax;
  // Locking without -failmax means 5 attempts; -failmax 3 stays 3, and when erasing, 0 is passed
  // on as it is.
  if (opts.FailAction == vault::FailActionLock && f.failmax == 0) opts.FailMax = 5;
  opts.ReadOnly = f.readonly;

  const fs::path drive = *ziel;
  // What the stick has to take, before anything is written: the unlock
  // programs, the container with its index and the content, and a little
  // for the small files beside them.
  {
    // Only an estimate: entries that walk reports with an error are passed over here, and the copy
    // further down checks its own status.
    std::int64_t programme = 0;
    if (!f.payload.empty()) {
      (void)walk(ToPath(f.payload), [&](const fs::path& p, bool isDir, const Error* err) -> Status {
        std::error_code ec;
        if (!err && !isDir) programme += static_cast<std::int64_t>(fs::file_size(p, ec));
        return Status::Ok();
      });
    }
    std::int64_t container = vault::dataStart;
    std::string_view rest = f.content;
    while (!rest.empty()) {
      auto komma = rest.find(',');
      std::string_view teil = text::TrimSpace(rest.substr(0, komma));
      std::error_code ec;
      if (!teil.empty())
        container += vault::StoredSize(static_cast<std::int64_t>(fs::file_size(ToPath(teil), ec)));
      // An empty rest ends the loop. For "a.txt, b.txt" the first round leaves " b.txt", which is
      // trimmed in the second.
      rest = komma == std::string_view::npos ? std::string_view() : rest.substr(komma + 1);
    }
    constexpr std::int64_t kKleines = 256 << 10;
    // The default stem serves for this check, as the name taken from the label is worked out only
    // later.
    const fs::path stickFile =
        (drive / stick::kFolder / stick::ContainerFileName(stick::kDefaultContainerStem)).lexically_normal();
    if (Status st = platform::CheckRoom(stickFile, programme + container + kKleines, container); !st)
      return failWith(st.error().message() + " \u2014 nichts geschrieben");
  }
  if (!f.payload.empty()) {
    const fs::path payload = ToPath(f.payload);
    if (Status st = walk(payload, copyTree(payload, drive)); !st)
      return failWith("Entsperr-Programme konnten nicht kopiert werden: " + st.error().message());
  }

  const fs::path stickDir = (drive / stick::kFolder).lexically_normal();
  if (Status st = MakeDirs(stickDir, FolderAccess::kShared); !st) return failWith(st.error().message());
  (void)verstecken(stickDir);

  std::string name = sanitize(f.label);
  // Reached when the label is missing or has no usable character.
  if (name.empty()) name = stick::kDefaultContainerStem;
  const fs::path container = stickDir / ToPath(stick::ContainerFileName(name));

  auto created = vault::Create(container, passwort.str(), opts);
  if (!created) return failWith(created.error().message());
  // Only the vault is moved out; created must live on, because it owns the recovery key that the
  // result views.
  std::unique_ptr<vault::Vault> v = std::move(created->vault);

  stick::Notice hinweis;
  hinweis["uuid"] = v->StickUUID();
  if (!f.owner.empty()) hinweis["owner"] = f.owner;
  if (!f.notice.empty()) hinweis["notice"] = f.notice;
  if (!f.brandname.empty()) hinweis["brand"] = f.brandname;
  // The notice names the logo only once the copy has succeeded; a failed copy leaves the key out
  // and the run goes on.
  if (!f.brandlogo.empty() && kopiere(ToPath(f.brandlogo), stickDir / stick::kLogoFile))
    hinweis["logo"] = stick::kLogoFile;
  if (Status st = stick::WriteWholeFile(stickDir / stick::kNoticeFile, stick::NoticeJson(hinweis), 0644); !st)
    return failWith(st.error().message());

  if (!f.content.empty()) {
    std::string_view rest = f.content;
    // The break comes after the piece is handled, so the last one, which has no comma behind it,
    // is still added. Empty pieces, as in "a.txt,,b.txt", are skipped.
    for (;;) {
      auto komma = rest.find(',');
      std::string_view teil = text::TrimSpace(rest.substr(0, komma));
      if (!teil.empty()) {
        auto quelle = vault::OpenFileSource(ToPath(teil));
        if (!quelle) return failWith("Datei nicht lesbar: " + quelle.error().message());
        auto added = v->Add(names::FinalElement(teil), **quelle);
        if (!added) return failWith("Hinzufügen fehlgeschlagen: " + added.error().message());
      }
      if (komma == std::string_view::npos) break;
      rest.remove_prefix(komma + 1);
    }
  }

  // Takes the label as typed, not the file-name form; an empty path means that no icon was given.
  if (Status st = aufraeumen(drive, stickDir, f.icon.empty() ? fs::path() : ToPath(f.icon), f.label, f.systems); !st)
    return failWith(st.error().message());

  provisionResult r;
  r.OK = true;
  // The vault is asked for its UUID and company slot before Close.
  r.UUID = v->StickUUID();
  r.CompanySlot = v->HasCompanyKey();
  (void)v->Close();
  // This and the password are views, so report has to run before created and passwort go out of
  // scope.
  r.RecoveryKey = created->recoveryKey.str();
  r.Password = passwort.str();
  r.Container = FromPath(container);
  r.Label = f.label;
  r.Entropie = EntropieBits(f.pwtype);
  r.ReadOnly = f.readonly;
  return report(r);
}

// Turns the RunEnd into what main expects: an error is returned for main to print, while a failed
// result line or a flag error ends the process here with its code. Exiting here rather than inside
// runProvision lets that function's wipe guards run first, since std::exit does not unwind the
// stack.
Status cmdProvision(const Args& args) {
  RunEnd a = runProvision(args, platform::Out(), platform::Err());
  if (!a.failure) return a.failure;
  if (a.exitNow) {
    platform::Out().flush();
    platform::Err().flush();
    std::exit(a.code);
  }
  return Status::Ok();
}

}  // namespace strovo
