// Helpers shared by the tool's container and folder commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.h"
#include "platform/file.h"
#include "vault/vault.h"

namespace strovo {

namespace fs = std::filesystem;

// Whether both paths name the same existing file (links followed).
bool SameFile(const fs::path& a, const fs::path& b);

// Whether path names the open container. A container is never shorter than
// its header and index, so a smaller file is ruled out with one look at its
// size.
bool IsContainer(const fs::path& path, const fs::path& container);
// The same for a file whose size the caller has looked at already.
bool IsContainer(const fs::path& path, std::uintmax_t size, const fs::path& container);

// A command-line or entry-name text as a path, without a code page.
fs::path ToPath(std::string_view utf8);
std::string FromPath(const fs::path& p);

// dir joined with a relative name as text: an empty dir gives the name
// alone, and the name is never read as a path of its own (a drive or a
// root in it does not replace dir).
fs::path JoinName(const fs::path& dir, const fs::path& name);

// Flushes standard output and tells whether everything printed on it so far
// reached it: a command that prints a secret or a result never reports
// success when the output was lost (a full disk, a closed pipe, /dev/full).
Status FlushOutput();

// Ends a command that built a new container beside its path: prints the
// recovery key (keyText: a format whose one %s is the key, with what the
// user is told about it) and, only once that reached the output, puts the
// container in place and closes it. The caller holds termination, so that
// the key is shown and the container in place, or neither.
Status ShowKeyAndInstall(vault::Created& c, std::string_view keyText);

// The failure of a file-system call in the words of common/syserror.h.
Error FsError(std::string_view op, const fs::path& path, const std::error_code& ec);

// Who may enter the folders MakeDirs makes (POSIX; Windows folders inherit
// their access).
enum class FolderAccess {
  kOwner,   // 0700: folders that receive a container's files
  kShared,  // as the umask allows, but never writable by group or others
};

// Creates the folder and every missing parent, each new one with the given
// access. An existing folder is fine; an existing file is an error. A
// separator at the end does not count ("a/b/" makes "a/b").
Status MakeDirs(const fs::path& dir, FolderAccess access);


// Opens a file named on the command line as the source of an Add. A folder
// is refused with a clear message instead of failing on the first read.
// The container itself is refused too: reading it while adding to it would
// never reach its end.
Result<std::unique_ptr<vault::Source>> OpenSourceFile(std::string_view arg, const fs::path& container);

// Writes a whole stream into a file below a folder (platform::FilesBelow:
// missing folders made owner-only, no link followed below dir),
// the file created with 0666 before the creation mask or cut to the new
// content. written counts the bytes written even when an error comes back;
// the file is closed on every path. When the entry cannot be read on (a
// chunk fails to authenticate, the medium gives a read error), the partly
// written file is removed, so that no prefix passes for the whole file, and
// unreadable is set; a failure to write the target leaves it and sets
// nothing. The open container is never written over, whatever name leads
// to it. One copier serves a whole command, so its buffer is made once.
class StreamWriter {
 public:
  explicit StreamWriter(fs::path container) : container_(std::move(container)) {}
  // shown: the output path as messages name it.
  Status Write(vault::ChunkReader& from, const fs::path& dir, std::span<const std::string> elements,
               const fs::path& shown, std::int64_t& written, bool& unreadable);

 private:
  fs::path container_;
  std::optional<platform::FileID> containerID_;
  bool containerLooked_ = false;
  std::optional<platform::FilesBelow> below_;
  std::unique_ptr<std::uint8_t[]> buf_[3];  // one being read, one waiting, one being written
};

// The entries that extract and unpack leave out while they go on with the
// rest. Each gets one line on standard error, "übersprungen (reason): name"
// with the name in printable form; at the end Result() makes the run end
// with status 1 when any entry was left out.
class SkipList {
 public:
  void Skip(std::string_view reason, std::string_view name);
  // Skips the entry when a copy failed because the entry could not be
  // read or its path meets a link; true when it did.
  bool SkipFailedCopy(const Status& st, bool unreadable, std::string_view name);
  // An entry that could not be read: the reason is the error's message,
  // the engine's without its "strovo: " (a chunk that fails to
  // authenticate: "Daten beschädigt oder manipuliert"), a system error's
  // as it stands (a read error of the medium, with the system's reason and
  // the hint for it).
  void SkipUnreadable(const Error& why, std::string_view name);
  std::size_t count() const { return count_; }
  Status Result() const;

 private:
  std::size_t count_ = 0;
};

// Where extract or unpack puts one entry: the path elements below the
// target folder, the whole output path, and the name its "> " line shows;
// or, with skip set, why the entry is left out.
struct EntryPlace {
  std::vector<std::string> elements;
  fs::path path;
  std::string shown;
  std::optional<std::string> skip;
};

// Writes out every entry of v that place() gives a place below target (the
// copy of extract and unpack): "Entpacken" progress on a terminal, one
// lineFormat line ("> NAME SIZE Byte") per file written, and every entry
// left out on the SkipList, whose result ends the run. The target folder is
// made before the first file is written. container is the open container's
// path, never written over.
Status WriteOutEntries(vault::Vault& v, const fs::path& container, const fs::path& target,
                       std::string_view lineFormat, const std::function<EntryPlace(const vault::Entry&)>& place);

// Prints an entry name or other text from a container on a terminal:
// control characters shown as escapes (names::Printable).
std::string Shown(std::string_view name);

}  // namespace strovo
