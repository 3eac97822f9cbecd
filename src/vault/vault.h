// The container engine: everything the two programs do with a .strovo file
// goes through these operations. Neither program touches the file format.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/file.h"
#include "platform/secret.h"

namespace vault {

using strovo::ByteView;
using strovo::Bytes;
using strovo::Error;
using strovo::ErrorDef;
using strovo::Result;
using strovo::Status;
namespace fs = std::filesystem;

// Shared error values, compared by identity (Error::is).
extern const ErrorDef ErrNotContainer;  // "strovo: keine gültige Container-Datei"
extern const ErrorDef ErrVersion;       // "strovo: nicht unterstützte Formatversion"
extern const ErrorDef ErrWrongSecret;   // "strovo: falsches Passwort oder Recovery-Key"
extern const ErrorDef ErrLocked;        // "strovo: Container gesperrt (zu viele Fehlversuche)"
extern const ErrorDef ErrRecoveryOnly;  // "strovo: gesperrt — nur noch mit Recovery-Key zu öffnen"
extern const ErrorDef ErrReadOnly;      // "strovo: dieser Container ist schreibgeschützt"
extern const ErrorDef ErrCorrupt;       // "strovo: Daten beschädigt oder manipuliert"
extern const ErrorDef ErrNotFound;      // "strovo: Eintrag nicht gefunden"
// A header whose key-derivation parameters cannot be run on this machine
// (time cost 0, no lanes, more memory than there is, absurd work); refused
// before anything is allocated or counted.
extern const ErrorDef ErrKdfParams;  // "strovo: Schlüsselableitung mit den Parametern dieses Containers hier nicht ausführbar"

// Another program holds the container (every handle that may write, and
// every unlock attempt, takes it for itself); nothing was read or changed.
extern const ErrorDef ErrBusy;  // "strovo: Container ist gerade in einem anderen Programm geöffnet — nichts geändert"

inline constexpr std::uint8_t FailActionErase = 0;
inline constexpr std::uint8_t FailActionLock = 1;

// One stored file, as recorded in the index.
struct Entry {
  std::string ID;        // 32 lower-case hex digits
  std::string Name;
  std::int64_t Size = 0;
  std::int64_t Modified = 0;  // seconds since 1970 UTC, when added
  std::int64_t Offset = 0;    // file offset of the first chunk
  std::string Nonce;          // 8 lower-case hex digits
  bool Deleted = false;
  bool operator==(const Entry&) const = default;
};

// Writes e as one JSON object, exactly as the index records it (keys id,
// name, size, mtime, off, np, and del for a deleted entry).
void WriteEntry(json::Writer& w, const Entry& e);

// Zero fields mean the defaults: time 3, 65536 KiB, 4 lanes, limit 10.
struct CreateOptions {
  std::uint32_t MemKiB = 0;
  std::uint32_t Time = 0;
  std::uint8_t Lanes = 0;
  std::string CompanyKey;
  std::int64_t FailMax = 0;
  std::uint8_t FailAction = 0;
  bool ReadOnly = false;
};

// Identity and counters read without a secret. uuid is empty when the file
// is not a readable container; the counters are then 0.
struct PeekInfo {
  std::string uuid;
  std::uint32_t failCount = 0;
  std::uint32_t failMax = 0;
  std::uint8_t failAction = 0;  // what reaching failMax does (FailActionErase or FailActionLock)
};
PeekInfo Peek(const fs::path& path);

// A byte source for Add. Read returns the count (0 = end of the source) or
// an error that aborts the add.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;
};

// A decrypting stream over one entry. Read returns 0 at the end; ErrCorrupt
// when a chunk fails to authenticate or the file ends before it, and the
// system's error (its SysKind kept) when reading the file fails; after a
// failure every call gives the same error. Must not outlive its Vault.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) = 0;
  // Goes on from byte pos of the entry (at most its size): the next Read
  // hands out the bytes from there.
  virtual Status SeekTo(std::int64_t pos) = 0;
};

class Vault;

// The push form of Add: bytes are written as they arrive, then Finish
// indexes the entry, or Abandon (or destruction without Finish) drops it so
// that nothing is indexed. Only one may be active per Vault. Other
// operations on the Vault may run between the writer's calls, never during
// one, except during Take and Waiting.
//
// Write is Take and Store in one. A caller that lets other operations run
// while an entry comes in splits it: Take encrypts and, like Waiting,
// touches nothing of the Vault, so neither needs a lock around the Vault's
// operations, and both may run on one thread while Store runs on another;
// Store, FlushLater, Finish and Abandon are operations on the Vault like any
// other. After a failure every call gives the same error, and the entry is
// dropped by the next Store, Finish or Abandon (or destruction).
class EntryWriter {
 public:
  virtual ~EntryWriter() = default;
  virtual Status Write(ByteView data) = 0;
  // Takes bytes into the writer's few chunk buffers and encrypts every
  // chunk that fills. Gives how many bytes it took: fewer than data holds
  // only when every buffer holds a chunk waiting to be stored.
  virtual Result<std::size_t> Take(ByteView data) = 0;
  // Whether encrypted chunks wait for Store.
  virtual bool Waiting() const = 0;
  // Writes the chunks that wait, in their order.
  virtual Status Store() = 0;
  // Writes the first chunk that waits, if any: a caller that shares its
  // lock with others can let them in between chunks.
  virtual Status StoreOne() = 0;
  // Taken under the caller's lock, run after it is released: a flush of the
  // chunks written so far, so that Finish, under the lock, has little left
  // to flush. Empty when there is nothing to gain. A failure is left to
  // Finish's own flush, which tells it.
  virtual std::function<void()> FlushLater() = 0;
  // Stores what waits, writes the last chunk and indexes the entry.
  virtual Result<Entry> Finish() = 0;
  virtual void Abandon() = 0;
};

// Giving back the space of deleted entries, one small step at a time so
// that a caller can let other operations run between steps (each step
// copies at most one chunk, or writes the index once, or cuts the file).
// It may be killed at any moment: every live entry stays readable and the
// container opens. Destroying it before the end leaves what was done.
class Compaction {
 public:
  virtual ~Compaction() = default;
  // One step; false once nothing is left to do.
  virtual Result<bool> Step() = 0;
  // Bytes copied so far, and about how many there are to copy in all.
  virtual std::int64_t Copied() const = 0;
  virtual std::int64_t Planned() const = 0;
  // How much shorter the file is than when the compaction began.
  virtual std::int64_t Freed() const = 0;
};

struct SpaceInfo {
  std::int64_t fileSize = 0;
  // What a compaction would give back: the space of deleted entries and
  // bytes that belong to no entry.
  std::int64_t reclaimable = 0;
};

struct Created;

class Vault {
 public:
  virtual ~Vault() = default;  // closes the file if Close was not called

  virtual Status ChangePassword(std::string_view newPassword) = 0;
  virtual Status SetCompanyKey(std::string_view key) = 0;  // empty = remove
  virtual bool HasCompanyKey() const = 0;
  virtual bool ReadOnly() const = 0;
  virtual std::string StickUUID() const = 0;
  virtual bool schreibbar() const = 0;
  // Whether the medium refuses writes: the file could only be opened for
  // reading, or a write failed because the medium turned read-only. Add,
  // Delete, ChangePassword and SetCompanyKey then give ErrReadOnly.
  virtual bool MediumReadOnly() const = 0;
  virtual Status Close() = 0;

  // Live entries, in index order; an independent copy.
  virtual std::vector<Entry> List() const = 0;

  virtual Result<Entry> Add(std::string_view name, Source& src) = 0;
  virtual Result<std::unique_ptr<EntryWriter>> BeginAdd(std::string_view name) = 0;

  // Many adds in a row (the tool's pack). Between BeginBatch and EndBatch an
  // add writes its chunks and keeps its record in memory only (List shows
  // it; a full index is still refused at that add); Commit then writes the
  // index once for all of them and flushes the file. Close, and destroying
  // the handle, commit what is pending, so an entry whose add succeeded is
  // never left out of the index by an early return. The short chunks of a
  // batch's adds are gathered and written a few MiB at a time (when full,
  // before a whole chunk, before the index, before a read): if such a
  // write fails, the adds whose chunks it held leave the list and the call
  // that wrote gives the error; what was written before stays and is
  // indexed at the next Commit.
  virtual void BeginBatch() = 0;
  virtual Status Commit() = 0;    // the batch stays open
  virtual Status EndBatch() = 0;  // Commit; later adds write the index again

  struct Opened {
    Entry entry;
    std::unique_ptr<ChunkReader> stream;
  };
  virtual Result<Opened> Reader(std::string_view id) = 0;
  virtual Status Delete(std::string_view id) = 0;

  // Only one at a time per Vault; while it runs, other operations may be
  // called between its steps (never during one).
  virtual Result<std::unique_ptr<Compaction>> BeginCompact() = 0;
  virtual Result<SpaceInfo> Space() = 0;

  // A handle from CreateBeside: commits what is pending, flushes, and puts
  // the new container in place of the file at its path in one rename. Until
  // then the path keeps its old file; a handle closed or destroyed without
  // Install removes its temporary file. On other handles it does nothing.
  virtual Status Install() = 0;
};

struct Created {
  std::unique_ptr<Vault> vault;
  platform::Secret recoveryKey;  // 39 characters, eight groups of four
};

// Create builds the new container beside path under a temporary name and
// puts it in place before it returns; CreateBeside leaves that to Install.
// Both take the existing file at path for themselves first (ErrBusy while
// another program holds it) and never change it before the new container is
// complete. Temporary files that an interrupted run left for this path are
// removed.
Result<Created> Create(const fs::path& path, std::string_view password, const CreateOptions& opts);
Result<Created> CreateBeside(const fs::path& path, std::string_view password, const CreateOptions& opts);

Result<std::unique_ptr<Vault>> Open(const fs::path& path, std::string_view secret, bool applyFailAction);

// Opens the file at path and takes it for this process (ErrBusy while
// another handle holds it); the claim lasts until the file is closed. A
// program that must keep others away before it opens with a secret (the
// unlock program, for its whole run) holds one and opens through it.
Result<platform::File> Claim(const fs::path& path);
// Open over a claimed file: on success the handle takes the file over and
// claimed is left empty; on failure claimed stays open and claimed.
Result<std::unique_ptr<Vault>> OpenClaimed(platform::File& claimed, std::string_view secret, bool applyFailAction);

// Whether file is a temporary file that CreateBeside makes (or an
// interrupted run left) for the container path.
bool IsTemporaryOf(const fs::path& file, const fs::path& container);

// Whether a new container's index can hold entries of these names and
// sizes, added in this order. Checked before anything is written.
struct PlannedEntry {
  std::string name;
  std::int64_t size = 0;
};
bool FitsNewIndex(const std::vector<PlannedEntry>& planned);

// The bytes a file of size bytes takes in a container's data region: its
// bytes and one tag per chunk (an empty file is one empty chunk).
std::int64_t StoredSize(std::int64_t size);

// A Source over a file, read from its start.
Result<std::unique_ptr<Source>> OpenFileSource(const fs::path& path);
// The same over a file opened already. knownSize, when not negative, is the
// length the file was seen with (a stat of it): a read that comes back
// short there ends the source without one more read to hear the end. The
// source still gives whatever the file holds when it is read.
std::unique_ptr<Source> FileSourceOf(platform::File f, std::int64_t knownSize = -1);

}  // namespace vault
