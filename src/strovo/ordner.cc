// pack and unpack: a whole folder tree into a new container and back.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/names.h"
#include "common/two_stages.h"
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

// The files are opened and small ones read whole on a second thread, a
// piece of several files ahead of the one that seals them into the batch:
// the system's work for the next files overlaps the sealing and writing of
// the current ones. A piece holds up to kPieceBytes of file contents, or
// one file that is streamed as it is sealed; kPieces of them at most are
// on their way, so memory and open files stay bounded.
constexpr std::size_t kPieceBytes = std::size_t{128} << 10;
constexpr std::size_t kPieceFiles = 128;
constexpr std::int64_t kReadWhole = std::int64_t{64} << 10;  // larger files are streamed
constexpr std::size_t kPieces = 4;

// One planned file as the reading thread left it.
struct FetchedFile {
  const PlannedFile* file = nullptr;
  std::optional<Error> failed;  // opening it failed: the pack stops there
  std::size_t offset = 0;       // its first bytes, in the piece's buffer
  std::size_t length = 0;
  std::optional<Error> readFailed;     // reading it failed after those bytes
  std::unique_ptr<vault::Source> rest;  // the part still to read, if any
};

struct Piece {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::vector<FetchedFile> files;
};

// A fetched file as a Source: the bytes read ahead, then the rest.
class FetchedSource final : public vault::Source {
 public:
  FetchedSource(FetchedFile& f, const std::uint8_t* bytes) : f_(f), head_(bytes + f.offset) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (pos_ < f_.length) {
      std::size_t n = std::min(len, f_.length - pos_);
      std::copy_n(head_ + pos_, n, buf);
      pos_ += n;
      return n;
    }
    if (f_.readFailed) return *f_.readFailed;
    return f_.rest ? f_.rest->Read(buf, len) : std::size_t{0};
  }

 private:
  FetchedFile& f_;
  const std::uint8_t* head_;
  std::size_t pos_ = 0;
};

// Opens and reads the planned files in their order, piece by piece. Runs on
// the reading thread only.
class FileFetcher {
 public:
  explicit FileFetcher(const PackPlan& plan) : plan_(plan), folderIndex_(plan.folders.size()) {}

  // Fills piece (its buffer is buf); false when there is nothing more.
  bool Fill(Piece& piece, std::uint8_t* buf) {
    piece.files.clear();
    std::size_t used = 0;
    while (next_ < plan_.files.size() && !stopped_ && piece.files.size() < kPieceFiles) {
      const PlannedFile& pf = plan_.files[next_];
      const bool whole = pf.size <= kReadWhole;
      // A file that would not fit goes first into the next piece.
      if (!piece.files.empty() && (!whole || static_cast<std::size_t>(pf.size) >= kPieceBytes - used)) break;
      ++next_;
      FetchedFile f;
      f.file = &pf;
      f.offset = used;
      auto src = open(pf, f);
      if (f.failed) {
        stopped_ = true;
        piece.files.push_back(std::move(f));
        break;
      }
      if (!src) continue;  // the container under another name
      if (!whole) {
        f.rest = std::move(src);
        piece.files.push_back(std::move(f));
        break;
      }
      // Read until the file ends or the piece is full; what did not fit
      // is read when the file is sealed.
      bool ended = false;
      while (used < kPieceBytes) {
        auto n = src->Read(buf + used, kPieceBytes - used);
        if (!n.ok()) {
          f.readFailed = n.error();
          break;
        }
        if (*n == 0) {
          ended = true;
          break;
        }
        used += *n;
        f.length += *n;
      }
      if (!ended && !f.readFailed) f.rest = std::move(src);
      piece.files.push_back(std::move(f));
    }
    return !piece.files.empty();
  }

 private:
  // The source of pf, null for the container itself; f.failed on a failure.
  std::unique_ptr<vault::Source> open(const PlannedFile& pf, FetchedFile& f) {
    // The folder of the files being read, open while they follow each
    // other: each file is opened by its own name in it. Where the folder
    // cannot be opened, the file is opened by its path and fails or
    // succeeds as it does.
    if (pf.folder != folderIndex_) {
      folderIndex_ = pf.folder;
      folder_.reset();
      if (auto opened = platform::Folder::Open(plan_.folders[folderIndex_]); opened.ok()) {
        folder_.emplace(std::move(*opened));
      }
    }
    auto file = folder_ ? folder_->OpenRead(pf.base, pf.path) : platform::File::OpenRead(pf.path);
    if (!file.ok()) {
      f.failed = file.error();
      return nullptr;
    }
    if (plan_.containerID && !pf.idChecked) {
      auto id = file->ID();
      if (!id.ok()) {
        f.failed = id.error();
        return nullptr;
      }
      if (*id == *plan_.containerID) return nullptr;
    }
    return vault::FileSourceOf(std::move(*file), pf.size);
  }

  const PackPlan& plan_;
  std::optional<platform::Folder> folder_;
  std::size_t folderIndex_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

// Adds the planned files; the caller has begun a batch.
Status addPlanned(vault::Vault& v, const PackPlan& plan, PackTotals& totals) {
  Progress progress{"Packen", 0};
  auto lastCommit = std::chrono::steady_clock::now();
  std::int64_t bytesSinceCommit = 0;
  auto seal = [&](FetchedFile& f, const std::uint8_t* bytes) -> Status {
    if (f.failed) return *f.failed;
    FetchedSource src(f, bytes);
    ProgressSource counted(src, progress);
    auto e = v.Add(f.file->name, counted);
    f.rest.reset();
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
    return Status::Ok();
  };

  // Each piece belongs to the thread that holds its buffer.
  Piece pieces[kPieces];
  std::uint8_t* buffers[kPieces];
  for (std::size_t i = 0; i < kPieces; ++i) {
    pieces[i].bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kPieceBytes);
    buffers[i] = pieces[i].bytes.get();
  }
  auto pieceOf = [&](const std::uint8_t* buf) -> Piece& {
    return *std::find_if(std::begin(pieces), std::end(pieces), [&](const Piece& p) { return p.bytes.get() == buf; });
  };
  FileFetcher fetcher(plan);
  auto outcome = RunTwoStages(
      buffers, CallerRuns::Consumer,
      [&](std::uint8_t* buf) -> Result<std::size_t> {
        // The length only tells the piece from the end of the files.
        return fetcher.Fill(pieceOf(buf), buf) ? std::size_t{1} : std::size_t{0};
      },
      [&](std::uint8_t* buf, std::size_t) -> Status {
        Piece& piece = pieceOf(buf);
        Status st = Status::Ok();
        for (FetchedFile& f : piece.files) {
          if (st.ok()) st = seal(f, buf);
        }
        piece.files.clear();  // closes what a failure left open
        return st;
      });
  if (outcome.consumed) return *outcome.consumed;
  if (outcome.produced) return *outcome.produced;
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
