/*
 * Shared steps for commands that move files into and out of a container: path handling, folder
 * creation, checks that keep the container from being used as an ordinary file, and copying out.
 * WriteOutEntries drives the extraction: it asks a callback where each entry goes, opens the
 * entry's reader and hands it to one StreamWriter, which keeps its folder walker and buffers from
 * file to file. Entries that cannot be read or placed are counted in a SkipList and the run goes
 * on; other errors end it at once.
 */
#include "strovo/cmd_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <memory>
#include <vector>

#include "common/format.h"
#include "common/names.h"
#include "common/two_stages.h"
#include "platform/file.h"
#include "platform/system.h"
#include "strovo/progress.h"

namespace strovo {

Status FlushOutput() {
  // Cleared first, so that a code left by some earlier call is not reported as the reason for this
  // flush.
  errno = 0;
  bool flushed = std::fflush(stdout) == 0;
  int e = errno;
  // ferror also catches a write that failed earlier, which a flush with nothing left to do would
  // not report. The code of such a failure may be long gone, so the message then carries no
  // reason.
  if (flushed && !std::ferror(stdout)) return Status::Ok();
  std::string msg = "Ausgabe konnte nicht geschrieben werden";
  if (!flushed && e != 0) msg += std::string(": ") + std::strerror(e);
  return Error(msg);
}

Status ShowKeyAndInstall(vault::Created& c, std::string_view keyText) {
  Print(keyText, {c.recoveryKey.str()});
  // The key must have left the program before the vault is installed; otherwise a closed pipe or
  // full disk could leave an installed vault whose recovery key nobody has seen.
  if (Status st = FlushOutput(); !st.ok()) return st;
  if (Status st = c.vault->Install(); !st.ok()) return st;
  (void)c.vault->Close();
  return Status::Ok();
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // Compares the files themselves, not their names, so another spelling or a hard link counts as
  // the same file. An error, such as a missing file, counts as different.
  return fs::equivalent(platform::LongPath(a), platform::LongPath(b), ec) && !ec;
}

bool IsContainer(const fs::path& path, const fs::path& container) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(platform::LongPath(path), ec);
  return !ec && IsContainer(path, size, container);
}

bool IsContainer(const fs::path& path, std::uintmax_t size, const fs::path& container) {
  // The sum is 1052672 bytes. Anything smaller is ruled out by its size alone, which spares small
  // files the lookup in SameFile.
  constexpr std::uintmax_t kContainerMinSize = 4096 + 1048576;
  return size >= kContainerMinSize && SameFile(path, container);
}

fs::path ToPath(std::string_view utf8) { return platform::PathFromUtf8(utf8); }
std::string FromPath(const fs::path& p) { return platform::PathToUtf8(p); }

fs::path JoinName(const fs::path& dir, const fs::path& name) {
  if (dir.empty()) return name;
  // Built as a string and parsed once: path::operator+= of this library
  // can leave a wrong list of components behind.
  fs::path::string_type s = dir.native();
  if (s.back() != '/' && s.back() != fs::path::preferred_separator) s += fs::path::preferred_separator;
  // Appends the name as it stands, unlike operator/, where an absolute name would replace dir: "a"
  // and "/b" give "a", a separator and "/b".
  s += name.native();
  return fs::path(std::move(s));
}

Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return platform::SystemError(op, path, ec);
}

Status MakeDirs(const fs::path& path, FolderAccess access) {
  fs::path dir = path;
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "a/b/" -> "a/b"
  if (dir.empty()) return Status::Ok();
  const fs::file_type t = platform::PathType(dir);
  if (t == fs::file_type::directory) return Status::Ok();
  if (t != fs::file_type::not_found) return FsError("mkdir", dir, std::make_error_code(std::errc::not_a_directory));
  fs::path parent = dir.parent_path();
  // The parents are made first, from the top down. A root is its own parent_path, so the
  // comparison stops the recursion there.
  if (!parent.empty() && parent != dir) {
    if (Status st = MakeDirs(parent, access); !st.ok()) return st;
  }
  // A folder made meanwhile by someone else is fine.
  auto made = platform::CreateFolder(dir);
  if (!made) return made.error();
  // Permissions are set just on folders this call has made; one that already existed keeps its
  // own.
  if (!*made) return Status::Ok();
  std::error_code ec;
  const fs::path sys = platform::LongPath(dir);
  // The owner case ends at 0700 whatever the umask. The other takes write access from group and
  // others: 0775 under a umask of 002 becomes 0755.
  if (access == FolderAccess::kOwner) {
    fs::permissions(sys, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else {
    // create_directory asks for 0777 before the umask.
    fs::permissions(sys, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove, ec);
  }
  return Status::Ok();
}

Result<std::unique_ptr<vault::Source>> OpenSourceFile(std::string_view arg, const fs::path& container) {
  fs::path p = ToPath(arg);
  if (platform::PathType(p) == fs::file_type::directory) return Error(Format("%s ist keine Datei", {arg}));
  if (IsContainer(p, container)) return Error(Format("%s ist der Container selbst", {arg}));
  return vault::OpenFileSource(p);
}

Status StreamWriter::Write(vault::ChunkReader& from, const fs::path& dir, std::span<const std::string> elements,
                           const fs::path& shown, std::int64_t& written, bool& unreadable) {
  constexpr std::size_t kBuf = 1 << 20;  // one whole chunk: the reader decrypts straight into it
  written = 0;
  unreadable = false;
  // Looked up once per writer, even when it fails. Without an ID, the check by path below takes
  // over for every file.
  if (!containerLooked_) {
    containerLooked_ = true;
    if (auto c = platform::File::OpenRead(container_); c.ok()) {
      if (auto id = c->ID(); id.ok()) containerID_ = *id;
    }
  }
  if (!containerID_ && IsContainer(shown, container_)) {
    return Error(Format("%s ist der Container selbst", {FromPath(shown)}));
  }
  // Consecutive entries mostly share their folder: one walker for the
  // whole command keeps it open.
  if (!below_ || below_->dir().native() != dir.native()) below_.emplace(dir);
  platform::FileInfo info;
  auto f = below_->Open(elements, 0666, &info);
  if (!f.ok()) return f.error();
  // This must come before the truncation: through a link or a second name the opened file can be
  // the container, and Truncate(0) would empty it. A file just created cannot be.
  if (containerID_ && !info.created && info.id == *containerID_) {
    return Error(Format("%s ist der Container selbst", {FromPath(shown)}));
  }
  // Old content has to go, or a 3-byte file written over a 10-byte one would keep 7 old bytes at
  // its end.
  if (info.size != 0) {
    if (Status st = f->Truncate(0); !st.ok()) return st;
  }
  if (!buf_[0]) buf_[0] = std::make_unique_for_overwrite<std::uint8_t[]>(kBuf);
  // A read error (a chunk that fails to authenticate, the medium) removes
  // what was written, so that no prefix passes for the whole file.
  auto unreadableEnd = [&](const Error& e) -> Status {
    (void)f->Close();
    // If the removal fails, its error is returned and unreadable stays false, so the caller stops
    // instead of skipping the entry with a partial file left behind.
    if (Status rm = below_->Remove(elements); !rm.ok()) return rm;
    unreadable = true;
    return e;
  };
  // Small files are copied here, one chunk after the other. A file that
  // fills a whole chunk goes on in two stages: the next chunk is read and
  // decrypted while the one before is written.
  std::uint8_t* first = buf_[0].get();
  for (;;) {
    auto n = from.Read(first, kBuf);
    if (!n.ok()) return unreadableEnd(n.error());
    if (*n == 0) return f->Close();
    Status w = f->WriteAt(written, first, *n);
    if (!w.ok()) return w;
    written += static_cast<std::int64_t>(*n);
    // A 300 KiB file never gets here: its last read returns 0 and closes it above. After a full
    // buffer of 1048576 bytes the rest is left to the two stages.
    if (*n == kBuf) break;
  }
  for (auto& b : buf_)
    if (!b) b = std::make_unique_for_overwrite<std::uint8_t[]>(kBuf);
  std::uint8_t* const bufs[] = {buf_[0].get(), buf_[1].get(), buf_[2].get()};
  // Writing goes on at the offset the loop above reached. While both stages run, written belongs
  // to the writing one; it is read again after they have ended.
  auto outcome = RunTwoStages(
      bufs, CallerRuns::Producer,
      [&](std::uint8_t* buf) { return from.Read(buf, kBuf); },
      [&](std::uint8_t* buf, std::size_t len) -> Status {
        if (Status w = f->WriteAt(written, buf, len); !w.ok()) return w;
        written += static_cast<std::int64_t>(len);
        return Status::Ok();
      });
  // A write error comes first when both stages failed: it is not the entry's fault, so it is
  // returned without setting unreadable and ends the command.
  if (outcome.consumed) return *outcome.consumed;
  if (outcome.produced) return unreadableEnd(*outcome.produced);
  return f->Close();
}

void SkipList::Skip(std::string_view reason, std::string_view name) {
  ++count_;
  std::fflush(stdout);  // the lines of both streams stay in their order on a terminal
  Print(stderr, "\u00fcbersprungen (%s): %s\n", {reason, Shown(name)});
}

void SkipList::SkipUnreadable(const Error& why, std::string_view name) {
  std::string_view reason = why.message();
  if (reason.starts_with("strovo: ")) reason.remove_prefix(std::string_view("strovo: ").size());
  Skip(reason, name);
}

// Tells trouble with one entry from trouble that would hit the next ones too, such as a full disk.
// True means the entry has been reported and counted; false leaves st, which may also be a
// success, to the caller.
bool SkipList::SkipFailedCopy(const Status& st, bool unreadable, std::string_view name) {
  if (unreadable) {
    SkipUnreadable(st.error(), name);
    return true;
  }
  if (!st.ok() && st.error().is(platform::ErrLinkInPath)) {
    Skip(st.error().message(), name);
    return true;
  }
  return false;
}

Status SkipList::Result() const {
  // Skipped entries do not stop a run, but they still make it end with an error.
  if (count_ == 0) return Status::Ok();
  return Error(Format(count_ == 1 ? "%d Eintrag \u00fcbersprungen" : "%d Eintr\u00e4ge \u00fcbersprungen", {count_}));
}

std::string Shown(std::string_view name) { return names::Printable(name); }

Status WriteOutEntries(vault::Vault& v, const fs::path& container, const fs::path& target,
                       std::string_view lineFormat, const std::function<EntryPlace(const vault::Entry&)>& place) {
  bool madeTarget = false;
  StreamWriter copier(container);
  const std::vector<vault::Entry> entries = v.List();
  std::int64_t total = 0;
  for (const auto& entry : entries) total += entry.Size;
  Progress progress("Entpacken", total);
  SkipList skips;
  for (const auto& entry : entries) {
    progress.Clear();
    EntryPlace to = place(entry);
    if (to.skip) {
      skips.Skip(*to.skip, entry.Name);
      continue;
    }
    // Made at the first entry that has a place to go, so an empty vault, or one whose entries are
    // all skipped, leaves no folder behind.
    if (!madeTarget) {
      if (Status st = MakeDirs(target, FolderAccess::kOwner); !st.ok()) return st;
      madeTarget = true;
    }
    auto r = v.Reader(entry.ID);
    // Damage to a single entry costs that entry alone; any other failure to open a reader ends the
    // run.
    if (!r.ok() && r.error().is(vault::ErrCorrupt)) {
      skips.SkipUnreadable(r.error(), entry.Name);
      continue;
    }
    if (!r.ok()) return r.error();
    std::int64_t written = 0;
    bool unreadable = false;
    ProgressReader counted(*r->stream, progress);
    Status st = copier.Write(counted, target, to.elements, to.path, written, unreadable);
    progress.Clear();
    // Has to come before the check of st, which holds an error for skipped entries as well.
    if (skips.SkipFailedCopy(st, unreadable, entry.Name)) continue;
    if (!st.ok()) return st;
    Print(lineFormat, {Shown(to.shown), written});
  }
  return skips.Result();
}

}  // namespace strovo
