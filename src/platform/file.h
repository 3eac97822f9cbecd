// Files with positioned reads and writes, owned by one File object and
// closed on every path (RAII). Paths are std::filesystem::path; on Windows the
// implementation uses the wide-character API, so UTF-8 names survive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"

namespace platform {

namespace fs = std::filesystem;
using strovo::Result;
using strovo::Status;

// Which file an open handle refers to: equal for two handles exactly when
// they name the same file (links included).
struct FileID {
  std::uint64_t device = 0;
  std::uint64_t number = 0;
  bool operator==(const FileID&) const = default;
};

// What opening a file below a folder found there (FilesBelow::Open).
struct FileInfo {
  FileID id;  // not told for a file the open made
  std::int64_t size = 0;
  // Made by the open: empty, and no other name leads to it.
  bool created = false;
};

class File {
 public:
  File() = default;
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes, ignoring the result

  // Opens an existing file for reading and writing; if that fails for any
  // reason, for reading only (writable() then reports false).
  static Result<File> OpenReadWriteOrRead(const fs::path& path);
  static Result<File> OpenRead(const fs::path& path);
  // Creates or truncates, for reading and writing, with the given
  // permission bits (ignored where the system has none).
  static Result<File> Create(const fs::path& path, unsigned mode = 0600);
  // Opens dir/elements[0]/.../elements[n-1] for reading and writing,
  // creating it (mode before the creation mask) when it is missing but never
  // cutting it short, and creating the missing folders between with
  // owner-only access. No link is followed below dir: an element that
  // exists as a symbolic link (on Windows, any reparse point) gives
  // ErrLinkInPath and nothing is opened through it. dir itself is taken as
  // it is. elements must not be empty; none of them may contain a
  // separator.
  static Result<File> OpenBelow(const fs::path& dir, std::span<const std::string> elements, unsigned mode);

  bool is_open() const;
  bool writable() const { return writable_; }

  // Reads up to len bytes at off; returns the count, which is short only at
  // the end of the file.
  Result<std::size_t> ReadAt(std::int64_t off, std::uint8_t* buf, std::size_t len);
  // Reads up to len bytes at off with one read of the system; the count may
  // be short before the end of the file too, and is 0 only at the end.
  Result<std::size_t> ReadSome(std::int64_t off, std::uint8_t* buf, std::size_t len);
  // Writes all len bytes at off.
  Status WriteAt(std::int64_t off, const std::uint8_t* buf, std::size_t len);
  Result<std::int64_t> Size();
  Result<FileID> ID();
  Status Truncate(std::int64_t len);
  Status Sync();  // flush to stable storage
  // A second handle on the same open file, with a life of its own: it may
  // be flushed while this one is used, or closed, on another thread.
  Result<File> Duplicate() const;
  // Takes this handle's exclusive claim on the file without waiting: true
  // when the handle now holds it, false when another handle, in this or
  // another process, holds it. The claim lasts until the handle is closed.
  // It only keeps other claims out and never hinders reading or writing
  // through other handles (on Windows it is a lock on one byte far beyond
  // any data). A file system that has no locks counts as claimed.
  Result<bool> TryClaim();
  // Copies len bytes at from to to inside this file (the two ranges must
  // not overlap) and gives the count copied, which is short only where the
  // file ends before from + len. Where the system copies inside the file
  // itself (Linux), the bytes never pass through this process; elsewhere,
  // and while a WritePlan is set, they go through scratch (len bytes) with
  // ReadAt and WriteAt.
  Result<std::size_t> CopyWithin(std::int64_t from, std::int64_t to, std::size_t len, std::uint8_t* scratch);
  // A hint that the bytes at [off, off+len) are final: the system may start
  // writing them out now, so that a later Sync has less left to wait for.
  // Never blocks on the device, never fails; a no-op where there is no such call.
  void StartWriteback(std::int64_t off, std::int64_t len);
  Status Close();

 private:
  friend class FilesBelow;
  friend class Folder;
  struct Handle;
  File(std::intptr_t h, bool writable, const fs::path& path);
  strovo::Error lastError(std::string_view op) const;  // the last failed call on this file
  std::intptr_t h_ = -1;  // fd or HANDLE
  bool writable_ = false;
  std::string name_;  // the path as UTF-8, for messages
};

// Replaces the file at to with the file at from in one rename and makes the
// change durable (Linux: the folder is flushed; Windows: the move is written
// through). heldTo, when given, is the caller's open handle on the old file
// at to: it stays open where an open file can be replaced (so its claim
// holds until the new file is in place), and is closed first where it
// cannot.
Status RenameOver(const fs::path& from, const fs::path& to, File* heldTo);

// Folders, at any path length (long paths go to the system in its long
// form, see LongPath in platform/system.h).
struct FolderEntry {
  fs::path name;       // the entry's own name
  fs::file_type type;  // of the entry itself, links not followed
};
// The entries of a folder, without "." and "..", in the system's order.
Result<std::vector<FolderEntry>> ListFolder(const fs::path& dir);
// What the path names, links followed: not_found when nothing is there.
fs::file_type PathType(const fs::path& path);

// What a name in a folder is, links followed (Folder::Look).
struct FoundFile {
  fs::file_type type = fs::file_type::none;  // as PathType would say
  std::int64_t size = -1;                    // of a regular file; else -1
  std::optional<FileID> id;                  // where the system tells it with the size
};

// A folder kept open while the files in it are listed, looked at and read:
// where the system can (POSIX), each name is resolved from the folder's
// handle instead of along the whole path again. path, where a call takes
// one, is the folder's path joined with name: messages show it, and the
// system is given it where it has no such calls (Windows).
class Folder {
 public:
  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&& o) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  static Result<Folder> Open(const fs::path& dir);
  // As ListFolder; once for each Folder.
  Result<std::vector<FolderEntry>> List();
  // As PathType(path) and the length of the file, from one look.
  FoundFile Look(const fs::path& name, const fs::path& path);
  // As File::OpenRead(path), except that the open never waits: a named
  // pipe opens at once.
  Result<File> OpenRead(const fs::path& name, const fs::path& path);

 private:
  explicit Folder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
  void* handle_ = nullptr;  // POSIX: the DIR
};
// Creates one folder (its parent must exist); true when made, false when a
// folder of that name was there already.
Result<bool> CreateFolder(const fs::path& dir);

// Removes the file dir/elements[0]/.../elements[n-1], such as one that
// OpenBelow made, without following a link below dir on the way: an
// element that is one gives ErrLinkInPath and nothing is removed.
Status RemoveBelow(const fs::path& dir, std::span<const std::string> elements);

// OpenBelow and RemoveBelow for many files below one folder in a row (an
// unpack): dir and the folders on the way to the last file stay open, so
// that the next file in the same folder costs no walk from dir down and no
// folder is made twice. A kept folder is used again only while its name
// still leads to it, looked at without following a link; one replaced
// meanwhile (by a link, by another folder) is walked afresh and gives what
// OpenBelow would. dir itself is opened at the first use and kept as it
// was then.
class FilesBelow {
 public:
  explicit FilesBelow(fs::path dir);
  ~FilesBelow();
  FilesBelow(const FilesBelow&) = delete;
  FilesBelow& operator=(const FilesBelow&) = delete;

  const fs::path& dir() const { return dir_; }
  // As File::OpenBelow; info, when given, receives the identity and the
  // length of the file opened (it is not cut short).
  Result<File> Open(std::span<const std::string> elements, unsigned mode, FileInfo* info = nullptr);
  // As RemoveBelow.
  Status Remove(std::span<const std::string> elements);

 private:
  struct Kept;
  fs::path dir_;
  std::unique_ptr<Kept> kept_;
};

// OpenBelow met a link where it would have had to follow it.
inline constexpr strovo::ErrorDef ErrLinkInPath{"symbolischer Link im Zielpfad"};

// The error of the last failed system call on path (errno; on Windows
// GetLastError), in the words of common/syserror.h: "Öffnen fehlgeschlagen:
// /x/y (No such file or directory)".
strovo::Error SystemError(std::string_view op, const fs::path& path);
// The same for an error code of std::filesystem.
strovo::Error SystemError(std::string_view op, const fs::path& path, const std::error_code& ec);

// Whether the file could be written now: false on a medium mounted or
// switched read-only and for a file marked read-only. A missing file is
// judged by its folder.
bool CanWrite(const fs::path& path);

// What the medium that holds path can still take. path may name a file
// that does not exist yet: its folder is asked. -1 where the system does
// not tell.
struct MediumRoom {
  std::int64_t free = -1;     // bytes this user may still write there
  std::int64_t maxFile = -1;  // the largest file its file system allows; -1: no limit of note
  std::string fileSystem;     // the file system's name where it sets that limit ("FAT32")
};
MediumRoom RoomOn(const fs::path& path);
// FAT32's largest file: 4 GiB − 1 byte.
constexpr std::int64_t kFat32MaxFile = 0xFFFFFFFF;

// Refuses up front what the medium cannot take: grow more bytes in all
// (free space), and the file growing to finalSize bytes (the file system's
// largest file). The message says why and how much is missing; figures the
// system does not tell pass.
strovo::Status CheckRoom(const fs::path& file, std::int64_t grow, std::int64_t finalSize);

// A test seam: decides how much of each write reaches the file, the way a
// stick pulled in the middle of a write leaves it, which length changes and
// flushes go through, and which reads fail, the way a dying stick answers
// for a bad sector. While one is set (tests only), every File asks it
// before reading, writing, setting the length and flushing.
class WritePlan {
 public:
  // The steps that change the file.
  enum class Step { Write, Truncate, Sync };
  // How a step that the plan stops fails: with an input/output error (a
  // pulled stick, a dying medium) or with the system's "no space left"
  // error (a full stick).
  enum class Failure { IO, NoSpace };

  virtual ~WritePlan() = default;
  // Whether the read of len bytes at off fails with an input/output error.
  virtual bool ReadFails(std::int64_t /*off*/, std::size_t /*len*/) { return false; }
  // How many of the len bytes at off reach the file; fewer than len fails
  // the write with FailureOf(Step::Write) after those bytes were written.
  virtual std::size_t Write(std::int64_t off, const std::uint8_t* buf, std::size_t len) = 0;
  // Whether a change of the length (Step::Truncate) or a flush
  // (Step::Sync) goes through; false fails it with FailureOf(step).
  virtual bool Allow(Step /*step*/) { return true; }
  // The error of the step just stopped.
  virtual Failure FailureOf(Step /*step*/) { return Failure::IO; }
};
void SetWritePlan(WritePlan* plan);  // nullptr: none
WritePlan* CurrentWritePlan();

}  // namespace platform
