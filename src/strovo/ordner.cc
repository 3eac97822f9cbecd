// pack and unpack: a whole folder tree into a new container and back.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/names.h"
#include "platform/file.h"
#include "platform/system.h"
#include "strovo/cmd_util.h"
#include "strovo/commands.h"
#include "strovo/progress.h"
#include "vault/format.h"
#include "vault/vault.h"

namespace strovo {

namespace {

// pack adds its files in a batch: the index is written and the container
// flushed at the end and, for long runs, every ten seconds or every GiB,
// not after every file.
constexpr auto kCommitEvery = std::chrono::seconds(10);
constexpr std::int64_t kCommitBytes = std::int64_t{1} << 30;

// One file the walk found, in the order it is added.
struct PlannedFile {
  std::string name;  // relative, "/" between the parts
  fs::path path;
  fs::path base;           // its name in its folder
  std::size_t folder = 0;  // index into PackPlan::folders
  std::int64_t size = 0;
  bool idChecked = false;  // compared with containerID already
};

struct PackPlan {
  fs::path container;  // skipped when the walk meets it
  // The identity of the file at the container path, if there is one (the
  // container that the new one replaces), compared with each file found.
  std::optional<platform::FileID> containerID;
  std::vector<fs::path> folders;  // every folder walked, by PlannedFile::folder
  std::vector<PlannedFile> files;
};

// type: what the folder listing said; a link or an unknown type is looked
// at through the link.
Status planFile(platform::Folder& folder, std::size_t folderIndex, const fs::path& base, const fs::path& file,
                const std::string& name, fs::file_type type, PackPlan& plan) {
  const platform::FoundFile found = folder.Look(base, file);
  if (type != fs::file_type::regular) {
    const fs::file_type t = found.type;
    if (t != fs::file_type::not_found && t != fs::file_type::regular) {
      // A link to a folder, a pipe, a device: reading it would fail or wait
      // for ever.
      return Error(Format("%s ist keine regul\u00e4re Datei", {FromPath(file)}));
    }
  }
  const bool sized = found.size >= 0;
  if (sized && IsContainer(file, static_cast<std::uintmax_t>(found.size), plan.container)) return Status::Ok();
  // A temporary file of an earlier, interrupted run for this container.
  if (vault::IsTemporaryOf(file, plan.container)) return Status::Ok();
  if (auto why = names::StoredNameProblem(name)) return Error(names::RefusalMessage(name, *why));
  // The container under another name (a hard link, a link to it).
  if (plan.containerID && found.id && *found.id == *plan.containerID) return Status::Ok();
  plan.files.push_back({name, file, base, folderIndex, sized ? found.size : 0, found.id.has_value()});
  return Status::Ok();
}

// Depth-first, the entries of each folder in byte order of their names.
// prefix is the folder's name relative to the packed folder, "" or ending
// in "/".
Status planDir(const fs::path& dir, const std::string& prefix, PackPlan& plan) {
  struct Child {
    std::string base;
    fs::path name;
    fs::path path;
    fs::file_type type;  // of the entry itself, links not followed
  };
  auto folder = platform::Folder::Open(dir);
  if (!folder.ok()) return folder.error();
  auto list = folder->List();
  if (!list.ok()) return list.error();
  const std::size_t folderIndex = plan.folders.size();
  plan.folders.push_back(dir);
  std::vector<Child> children;
  children.reserve(list->size());
  for (auto& e : *list) {
    fs::path path = JoinName(dir, e.name);
    children.push_back({FromPath(e.name), std::move(e.name), std::move(path), e.type});
  }
  std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.base < b.base; });

  for (const auto& c : children) {
    std::string name = prefix + c.base;
    std::replace(name.begin(), name.end(), '\\', '/');
    Status st = c.type == fs::file_type::directory ? planDir(c.path, name + "/", plan)
                                                   : planFile(*folder, folderIndex, c.name, c.path, name, c.type, plan);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

// Adds the planned files; the caller has begun a batch.
Status addPlanned(vault::Vault& v, const PackPlan& plan, PackTotals& totals) {
  Progress progress{"Packen", 0};
  auto lastCommit = std::chrono::steady_clock::now();
  std::int64_t bytesSinceCommit = 0;
  // The folder of the files being added, open while they follow each other:
  // each file is opened by its own name in it. Where the folder cannot be
  // opened, the file is opened by its path and fails or succeeds as it does.
  std::optional<platform::Folder> folder;
  std::size_t folderIndex = plan.folders.size();
  for (const PlannedFile& pf : plan.files) {
    if (pf.folder != folderIndex) {
      folderIndex = pf.folder;
      folder.reset();
      if (auto opened = platform::Folder::Open(plan.folders[folderIndex]); opened.ok()) folder.emplace(std::move(*opened));
    }
    auto f = folder ? folder->OpenRead(pf.base, pf.path) : platform::File::OpenRead(pf.path);
    if (!f.ok()) return f.error();
    if (plan.containerID && !pf.idChecked) {
      auto id = f->ID();
      if (!id.ok()) return id.error();
      if (*id == *plan.containerID) continue;
    }
    auto src = vault::FileSourceOf(std::move(*f), pf.size);
    ProgressSource counted(*src, progress);
    auto e = v.Add(pf.name, counted);
    src.reset();
    progress.Clear();
    if (!e.ok()) return e.error();
    ++totals.files;
    totals.bytes += e->Size;
    totals.lines += Format("+ %-50s %10d Byte\n", {Shown(e->Name), e->Size});
    bytesSinceCommit += e->Size;
    auto now = std::chrono::steady_clock::now();
    if (bytesSinceCommit >= kCommitBytes || now - lastCommit >= kCommitEvery) {
      bytesSinceCommit = 0;
      lastCommit = now;
      if (Status st = v.Commit(); !st.ok()) return st;
    }
  }
  return Status::Ok();
}

}  // namespace

fs::path unpackPath(const fs::path& target, std::string_view name) {
  std::string native(name);
  std::replace(native.begin(), native.end(), '/', static_cast<char>(fs::path::preferred_separator));
  fs::path p = JoinName(target, ToPath(native)).lexically_normal();
  if (p.has_parent_path() && !p.has_filename()) p = p.parent_path();  // "a/" names the file a
  return p;
}

bool sicherRelativ(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;  // rooted here or on Windows
  if (name.find(':') != std::string_view::npos) return false;
  if (name.find('\0') != std::string_view::npos) return false;
  if (ToPath(name).is_absolute()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find_first_of("/\\", start);
    if (name.substr(start, end == std::string_view::npos ? end : end - start) == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

Status PackInto(vault::Vault& v, const fs::path& folder, const fs::path& container, PackTotals& totals) {
  PackPlan plan;
  plan.container = container;
  if (auto cf = platform::File::OpenRead(container); cf.ok()) {
    if (auto id = cf->ID(); id.ok()) plan.containerID = *id;
  }
  if (Status st = planDir(folder, "", plan); !st.ok()) return st;
  v.BeginBatch();
  Status added = addPlanned(v, plan, totals);
  Status ended = v.EndBatch();
  return added.ok() ? ended : added;
}

namespace {

// The elements of a safe entry name below the target folder, cleaned as the
// output path is (empty and "." elements dropped); on Windows "\\"
// separates elements too.
std::vector<std::string> unpackElements(std::string_view name) {
  const std::string_view seps = names::Native() == names::System::kWindows ? "/\\" : "/";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find_first_of(seps, start);
    std::string_view e = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!e.empty() && e != ".") out.emplace_back(e);
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

Status UnpackTo(vault::Vault& v, const fs::path& container, const fs::path& target) {
  return WriteOutEntries(v, container, target, "> %-50s %10d Byte\n", [&](const vault::Entry& entry) {
    EntryPlace to;
    if (!sicherRelativ(entry.Name)) {
      to.skip = "unsicherer Pfad";
      return to;
    }
    to.elements = unpackElements(entry.Name);
    if (to.elements.empty()) to.skip = "leerer Name";
    for (const auto& e : to.elements) {
      if (!to.skip) to.skip = names::CreatableProblem(e);
    }
    if (to.skip) return to;
    to.path = unpackPath(target, entry.Name);
    to.shown = entry.Name;
    return to;
  });
}

Status cmdPack(const Args& args) {
  if (args.size() < 3) usage();
  const std::string& folderArg = args[0];
  const std::string& containerArg = args[1];
  fs::path folder = ToPath(folderArg);

  std::error_code ec;
  fs::file_status st = fs::status(platform::LongPath(folder), ec);
  if (ec || !fs::exists(st)) {
    return FsError("stat", folder, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (!fs::is_directory(st)) return Error(Format("%s ist kein Ordner", {folderArg}));

  // Everything is found and checked before anything is written: a tree
  // whose names cannot fit in the index is refused here.
  fs::path containerPath = ToPath(containerArg);
  PackPlan plan;
  plan.container = containerPath;
  if (auto cf = platform::File::OpenRead(containerPath); cf.ok()) {
    if (auto id = cf->ID(); id.ok()) plan.containerID = *id;
  }
  if (Status st = planDir(folder, "", plan); !st.ok()) return st;
  std::vector<vault::PlannedEntry> entries;
  entries.reserve(plan.files.size());
  for (const PlannedFile& pf : plan.files) entries.push_back({pf.name, pf.size});
  if (!vault::FitsNewIndex(entries)) {
    return Error(Format("%d Dateien passen nicht in den Index eines Containers (zu viele oder zu lange Namen) "
                        "\u2014 nichts geschrieben",
                        {plan.files.size()}));
  }
  // And whether the medium can take it: the new container is written
  // beside the old one, which stays until it is in place.
  std::int64_t needed = vault::dataStart;
  for (const PlannedFile& pf : plan.files) needed += vault::StoredSize(pf.size);
  if (Status st = platform::CheckRoom(containerPath, needed, needed); !st.ok())
    return Error(st.error().message() + " \u2014 nichts geschrieben", st.error().kind());

  // The new container is built beside the path and put in place only when
  // it is complete and its recovery key has been printed; until then an
  // existing file there stays as it was, and a failure leaves no half file.
  auto c = vault::CreateBeside(containerPath, args[2], vault::CreateOptions{});
  if (!c.ok()) return c.error();
  PackTotals totals;
  c->vault->BeginBatch();
  if (Status st = addPlanned(*c->vault, plan, totals); !st.ok()) return st;
  if (Status st = c->vault->EndBatch(); !st.ok()) return st;

  // Every line stands for an entry that is stored: they are printed once
  // all are, and the container is in place when the command ends.
  platform::HoldTermination hold;
  Print(totals.lines);
  Print("\n%d Dateien, %.1f MB verschl\u00fcsselt in %s\n",
        {totals.files, static_cast<double>(totals.bytes) / 1048576.0, containerArg});
  return ShowKeyAndInstall(*c,
                           "Recovery-Key: %s\n"
                           "Diesen Schl\u00fcssel getrennt aufbewahren \u2014 er \u00f6ffnet den Container ohne "
                           "Passwort.\n");
}

Status cmdUnpack(const Args& args) {
  if (args.size() < 3) usage();
  auto v = vault::Open(ToPath(args[0]), args[1], false);
  if (!v.ok()) return v.error();
  if (Status st = UnpackTo(**v, ToPath(args[0]), ToPath(args[2])); !st.ok()) return st;
  (void)(*v)->Close();
  return Status::Ok();
}

}  // namespace strovo
