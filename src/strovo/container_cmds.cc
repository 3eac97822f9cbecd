// The container commands: info, create, add, list, extract, passwd and
// companykey. Every container is held by a unique_ptr<Vault>, so it is
// closed on every way out; Close is also called on the normal path.
#include <memory>
#include <string>

#include "common/format.h"
#include "common/names.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/system.h"
#include "strovo/cmd_util.h"
#include "strovo/commands.h"
#include "strovo/progress.h"
#include "vault/vault.h"

namespace strovo {

namespace {

constexpr std::size_t kMinPasswordBytes = 10;

void needArgs(const Args& args, std::size_t n) {
  if (args.size() < n) usage();
}

// The tool never lets a failed attempt clear key slots.
Result<std::unique_ptr<vault::Vault>> openContainer(const std::string& path, const std::string& secret) {
  return vault::Open(ToPath(path), secret, false);
}

// ".." becomes "_", left to right, non-overlapping.
std::string replaceDotDot(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "..") == 0) {
      out.push_back('_');
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

Status cmdInfo(const Args& args) {
  needArgs(args, 1);
  vault::PeekInfo info = vault::Peek(ToPath(args[0]));
  if (info.uuid.empty()) return vault::ErrNotContainer;
  Print("Stick-UUID:   %s\nFehlversuche: %d von %d\n", {info.uuid, info.failCount, info.failMax});
  return Status::Ok();
}

Status cmdCreate(const Args& args) {
  needArgs(args, 2);
  // Built beside the path; an existing file there stays until the new
  // container is complete and its recovery key has been printed.
  auto c = vault::CreateBeside(ToPath(args[0]), args[1], vault::CreateOptions{});
  if (!c.ok()) return c.error();
  platform::HoldTermination hold;  // printed and in place, or neither
  Print("Container angelegt: %s\n", {args[0]});
  Print("Stick-UUID:   %s\n", {c->vault->StickUUID()});
  return ShowKeyAndInstall(*c,
                           "Recovery-Key: %s\n\n"
                           "Diesen Recovery-Key jetzt im Trelk-Vault-Backend hinterlegen.\n"
                           "Er wird nie wieder angezeigt und liegt nirgends auf dem Stick.\n");
}

Status cmdAdd(const Args& args) {
  needArgs(args, 3);
  auto v = openContainer(args[0], args[1]);
  if (!v.ok()) return v.error();
  // What the files take in the container, against what the medium can
  // still take; a file whose size cannot be told is left to the write.
  std::int64_t grow = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::error_code ec;
    auto size = fs::file_size(platform::LongPath(ToPath(args[i])), ec);
    if (!ec) grow += vault::StoredSize(static_cast<std::int64_t>(size));
  }
  std::error_code ec;
  auto now = fs::file_size(platform::LongPath(ToPath(args[0])), ec);
  if (Status st = platform::CheckRoom(ToPath(args[0]), grow, ec ? grow : static_cast<std::int64_t>(now) + grow);
      !st.ok())
    return st;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string name = names::FinalElement(args[i]);
    if (auto why = names::StoredNameProblem(name)) return Error(names::RefusalMessage(name, *why));
    auto src = OpenSourceFile(args[i], ToPath(args[0]));
    if (!src.ok()) return src.error();
    std::error_code ec;
    auto total = fs::file_size(platform::LongPath(ToPath(args[i])), ec);
    Progress progress("Hinzuf\u00fcgen", ec ? 0 : static_cast<std::int64_t>(total));
    ProgressSource counted(**src, progress);
    auto e = (*v)->Add(name, counted);
    progress.End();
    src->reset();
    if (!e.ok()) return e.error();
    Print("+ %-40s %10d Byte\n", {Shown(e->Name), e->Size});
  }
  (void)(*v)->Close();
  return Status::Ok();
}

Status cmdList(const Args& args) {
  needArgs(args, 2);
  auto v = openContainer(args[0], args[1]);
  if (!v.ok()) return v.error();
  auto entries = (*v)->List();
  if (entries.empty()) Print("(leer)\n");
  for (const auto& e : entries) {
    Print("%s  %10d  %s\n", {Shown(std::string_view(e.ID).substr(0, 8)), e.Size, Shown(e.Name)});
  }
  (void)(*v)->Close();
  return Status::Ok();
}

Status cmdExtract(const Args& args) {
  needArgs(args, 3);
  auto v = openContainer(args[0], args[1]);
  if (!v.ok()) return v.error();
  fs::path target = ToPath(args[2]);
  if (Status st = MakeDirs(target, FolderAccess::kOwner); !st.ok()) return st;
  Status st = WriteOutEntries(**v, ToPath(args[0]), target, "> %-40s %10d Byte\n", [&](const vault::Entry& entry) {
    EntryPlace to;
    std::string out = replaceDotDot(names::FinalElement(entry.Name));
    if (auto why = names::CreatableProblem(out)) {
      to.skip = std::move(why);
      return to;
    }
    to.path = JoinName(target, ToPath(out));
    to.elements = {out};
    to.shown = std::move(out);
    return to;
  });
  (void)(*v)->Close();
  return st;
}

Status cmdPasswd(const Args& args) {
  needArgs(args, 3);
  const std::string& newPassword = args[2];
  if (newPassword.size() < kMinPasswordBytes) {
    return Error(Format("neues Passwort muss mindestens %d Zeichen haben", {kMinPasswordBytes}));
  }
  auto v = openContainer(args[0], args[1]);
  if (!v.ok()) return v.error();
  if (Status st = (*v)->ChangePassword(newPassword); !st.ok()) return st;
  Print("Passwort gewechselt. Stick-UUID: %s\n", {(*v)->StickUUID()});
  Print("Neues Passwort jetzt im Trelk-Vault-Konto hinterlegen.\n");
  (void)(*v)->Close();
  return Status::Ok();
}

Status cmdCompanyKey(const Args& args) {
  needArgs(args, 3);
  auto v = openContainer(args[0], args[1]);
  if (!v.ok()) return v.error();
  std::string key = args[2] == "-" ? std::string() : args[2];
  platform::WipeOnExit wipeKey(key);
  if (Status st = (*v)->SetCompanyKey(key); !st.ok()) return st;
  Print(key.empty() ? "Firmen-Masterkey entfernt.\n" : "Firmen-Masterkey gesetzt.\n");
  (void)(*v)->Close();
  return Status::Ok();
}

}  // namespace strovo
