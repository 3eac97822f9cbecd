// What the engine's parts share inside package vault: the state of an open
// container and the internal operations (key slots, recovery-key text, the
// index, entry keys). Tests include this header; the programs do not.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crypto/kdf.h"
#include "platform/crypto.h"
#include "platform/file.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "vault/format.h"
#include "vault/vault.h"

namespace vault {

using VaultKey = std::array<std::uint8_t, 32>;

// The index as the open container holds it: the entries in index order,
// where the data ends, and in a batch of adds the records that the index on
// disk does not list yet, with the index's JSON text kept up to date record
// by record (so that neither the fit check nor the commit encodes the whole
// list again). Every change of the list goes through here, which keeps the
// lookup table, the kept text, the pending mark and the end of the data in
// step with it. Writing the index is Core's: a change that must reach the
// disk at once is applied, handed to `write`, and undone if that fails.
class Catalog {
 public:
  // Writes the index as text() gives it; calls written() when it did.
  using Write = std::function<Status()>;

  const std::vector<Entry>& entries() const { return entries_; }
  // The end of the data: where the next entry's chunks go.
  std::int64_t dataEnd() const { return dataEnd_; }
  // Moves it without a change of the list (an opened file's length, a
  // copy placed beyond the end, space given back).
  void setDataEnd(std::int64_t end) { dataEnd_ = end; }

  // The first live entry with this ID, or null.
  const Entry* findLive(std::string_view id);
  // The live entry with this ID, else the first deleted one.
  const Entry* findAny(std::string_view id);

  // The list as read from the file.
  void load(std::vector<Entry> entries);

  // The index's JSON text for the list as it is: the kept text, else
  // encoded into scratch.
  const std::string& text(std::string& scratch) const;

  // A batch of adds (Vault::BeginBatch): appendPending lists records
  // without an index write until the next one.
  void beginBatch() { batch_ = true; }
  void endBatch() {
    batch_ = false;
    text_.reset();
  }
  bool inBatch() const { return batch_; }
  // Records are listed that the index on disk lacks.
  bool pending() const { return pending_; }
  // The index on disk now holds the list as it is.
  void written() { pending_ = false; }

  // Lists an entry whose chunks end at end and writes the index; if that
  // fails the list and the end of the data are as before.
  Status append(const Entry& e, std::int64_t end, const Write& write);
  // Lists a batch's entry without writing the index; refused when the
  // index could no longer hold it.
  Status appendPending(const Entry& e, std::int64_t end);
  // Marks the first entry with this ID deleted and writes the index; if
  // that fails the entry is listed as before.
  Status markDeleted(std::string_view id, const Write& write);
  // Entries whose chunks were copied from one place to another.
  struct Move {
    std::string id;
    std::int64_t from = 0, to = 0;
  };
  // Points each live entry named by a move that is still at its from to
  // its to, and writes the index; if that fails they point back. False,
  // with nothing written, when no entry is where its move found it.
  Result<bool> relocate(const std::vector<Move>& moves, const Write& write);
  // Unlists the last records, those whose chunks reach beyond at: their
  // bytes never reached the file. The data then ends at at, at the latest.
  void dropFrom(std::int64_t at);

 private:
  // After every change of the list: the lookup table is built again on
  // first use, and the kept text is dropped unless the change kept it.
  void changed(bool keepText = false);

  std::vector<Entry> entries_;
  std::int64_t dataEnd_ = dataStart;
  bool batch_ = false;
  bool pending_ = false;
  std::optional<std::string> text_;
  std::unordered_map<std::string, std::size_t> liveByID_;
  bool liveByIDBuilt_ = false;
};

// The container's one writer place: an add claims it when it begins and
// gives it back when it is indexed, fails or is abandoned. While it is
// held, the file beyond start() belongs to that add.
class WriterClaim {
 public:
  bool active() const { return active_; }
  // Where the add's entry begins.
  std::int64_t start() const { return start_; }
  // The end of the chunks the add has handed to the file so far; 0 when
  // none is under way. The index's copy goes beyond it.
  std::int64_t end() const { return end_; }

  void claim(std::int64_t start) {
    active_ = true;
    start_ = start;
    end_ = 0;
  }
  // The add's chunks now reach to end.
  void reached(std::int64_t end) { end_ = end; }
  // The file was cut back to at: no chunk of the add lies beyond it.
  void cutBack(std::int64_t at) { end_ = std::min(end_, at); }
  void release() {
    active_ = false;
    end_ = 0;
  }

 private:
  bool active_ = false;
  std::int64_t start_ = 0;
  std::int64_t end_ = 0;
};

// A batch's sealed chunks, gathered so that many small files cost one
// write instead of one each: size() bytes that belong at at(), ending
// where the next chunk goes.
class Gathered {
 public:
  static constexpr std::size_t kCapacity = std::size_t{4} << 20;

  bool empty() const { return len_ == 0; }
  std::int64_t at() const { return at_; }
  std::size_t size() const { return len_; }
  // Whether n more bytes at pos would continue the gathered ones and fit.
  bool continuedBy(std::int64_t pos, std::size_t n) const {
    return empty() || (at_ + static_cast<std::int64_t>(len_) == pos && len_ + n <= kCapacity);
  }
  // Adds n bytes that belong at pos; continuedBy(pos, n) holds.
  void append(std::int64_t pos, const std::uint8_t* data, std::size_t n) {
    if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kCapacity);
    if (len_ == 0) at_ = pos;
    std::memcpy(buf_.get() + len_, data, n);
    len_ += n;
  }
  // Hands the gathered bytes over for writing and forgets them; the view
  // stays valid until the next append or release.
  ByteView take() {
    ByteView b(buf_.get(), len_);
    len_ = 0;
    return b;
  }
  // Forgets gathered bytes at and beyond from (an add that failed).
  void dropFrom(std::int64_t from) {
    if (len_ > 0 && at_ + static_cast<std::int64_t>(len_) > from)
      len_ = from > at_ ? static_cast<std::size_t>(from - at_) : 0;
  }
  // Forgets whatever is gathered and frees the buffer.
  void release() {
    len_ = 0;
    buf_.reset();
  }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::int64_t at_ = 0;
  std::size_t len_ = 0;
};

// The state of one open container. The Vault handle owns it; readers and
// entry writers share it so that they notice when the container is closed
// instead of touching a dead handle.
struct Core {
  platform::File f;
  header h;
  VaultKey vk{};
  // The HKDF over vk with its extract step done, for the file keys and the
  // index key; set with vk (setKey), dropped on close.
  std::optional<kdf::Hkdf> subkeys;
  void setKey(const VaultKey& key) {
    // Never written to swap where the system allows locking it.
    platform::LockInMemory(vk.data(), vk.size());
    vk = key;
    subkeys.emplace(vk, std::nullopt);
  }
  // The entries and the end of the data; every change goes through it.
  Catalog catalog;
  bool frischErzeugt = false;
  bool closed = false;
  // A container built beside its path (CreateBeside): the temporary file f
  // is, the path it goes to, and the claimed old file there, if any.
  bool staged = false;
  fs::path stagedPath, finalPath;
  platform::File oldFile;
  Status install();
  // The one add that may be under way.
  WriterClaim writer;
  bool compacting = false;
  // A batch's sealed chunks not yet written. Whatever reads or places the
  // file's bytes (a reader, the index write, compaction) flushes them first.
  Gathered gathered;
  // Writes the gathered chunks. If that fails, the file is cut back to
  // where they begin and the batch's records whose chunks they held leave
  // the list: only entries whose bytes are in the file are ever indexed.
  Status flushGathered();
  // New entries' IDs and nonce prefixes, drawn from the secure random
  // source in blocks instead of one draw per entry. The values are public
  // (the index names them); only their freshness matters.
  std::array<std::uint8_t, 20 * 64> fresh;
  std::size_t freshUsed = sizeof fresh;
  Status takeFresh(std::span<std::uint8_t, 20> out);

  // Entries being read now, by ID, with the number of open readers: their
  // chunks stay where they are and are never reused, deleted or not.
  std::unordered_map<std::string, int> reading;

  Core() = default;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core();

  bool schreibbar() const { return (h.Flags & FlagReadOnly) == 0 || frischErzeugt; }
  // The medium refuses writes (see Vault::MediumReadOnly).
  bool readOnlyMedium = false;
  bool mediumReadOnly() const { return readOnlyMedium || !f.writable(); }
  // Remembers a write that failed because the medium turned read-only.
  Status noteWrite(Status st) {
    if (!st && st.error().kind() == strovo::SysKind::ReadOnlyMedium) readOnlyMedium = true;
    return st;
  }
  Status writeHeader();
  // Writes the index with its safety copy (index.cc) and flushes: whatever
  // was written before it reaches the disk first. Then nothing is pending.
  Status writeIndex();
  Status writeIndexOnce();
  Status readIndex();
  // False only between Create's first steps and its first index write: the
  // block in place holds nothing a copy would need to save.
  bool indexOnDisk = true;
  // The end of the index's safety copy while one lies beyond the data
  // (a write in place failed); 0 otherwise. The file is never cut below it.
  std::int64_t copyEnd = 0;
  struct IndexCopy {
    std::int64_t at = 0;  // where it starts
    Bytes block;          // length, nonce, sealed index
    std::vector<Entry> entries;
  };
  // The copy at the end of the file, if there is one that authenticates
  // and names no chunk beyond its start.
  Result<std::optional<IndexCopy>> findIndexCopy();
  // Opens the used part of an index block (length, nonce, sealed JSON).
  Result<std::vector<Entry>> openIndex(std::uint8_t* block);
  // Flushes the chunks, writes the index with the batch's records and
  // flushes again; nothing to do when no record is pending.
  Status commitBatch();
  Status close();  // commits a pending batch, closes the file and wipes the vault key
};

// The error of an operation on a closed container.
Error closedError();

// ---- key slots (vault.cc) -------------------------------------------------

// The 32-byte key-encryption key for secret under the header's parameters.
// The caller has checked the parameters with checkKdf.
Result<platform::Secret> derivePassKey(const header& h, ByteView secret);
Result<platform::AesGcm> gcmFor(ByteView key);
// Seals vk into h.Slots[index] under kek; changes h in memory only.
Status wrapSlot(header& h, int index, std::uint8_t kind, ByteView kek, ByteView vk);
// The vault key from the first slot that kek opens.
std::optional<VaultKey> tryUnwrap(const header& h, ByteView kek);

platform::Secret formatRecovery(std::string_view s);
platform::Secret normalizeRecovery(std::string_view s);
// 20 bytes as 32 characters of the RFC 4648 base32 alphabet (no padding).
platform::Secret base32Encode(ByteView b);

// Wipes the bytes of a byte or text string in place.
void wipe(Bytes& b);
void wipe(std::string& s);

// ---- index (index.cc) ----------------------------------------------------

inline constexpr std::uint32_t maxSealedIndex = indexSize - 16;  // 1048560

// Whether a JSON text of this length fits in the index block.
inline bool indexFits(std::size_t jsonLen) { return jsonLen + 16 + 16 <= indexSize; }
Error indexFullError();

platform::Secret indexKey(ByteView vk);
// The JSON text of the index: "null" for no entries, else a compact array.
std::string encodeIndex(const std::vector<Entry>& entries);
// One record of that array, without a separating comma.
std::string encodeRecord(const Entry& e);
// Accepts null and arrays of records with the keys id, name, size, mtime,
// off, np and optionally del.
Result<std::vector<Entry>> decodeIndex(std::string_view json);

// ---- entry data (entries.cc) ----------------------------------------------

platform::Secret fileKey(ByteView vk, std::string_view id);
// The same from the open container's key, without repeating the extract step.
platform::Secret fileKey(Core& core, std::string_view id);
std::array<std::uint8_t, 24> chunkAAD(ByteView id, std::uint64_t k);
std::array<std::uint8_t, 12> chunkNonce(ByteView prefix, std::uint64_t k);
// Number of chunks of an entry of the given size (at least 1).
std::uint64_t chunkCount(std::int64_t size);

Result<std::unique_ptr<EntryWriter>> beginAdd(const std::shared_ptr<Core>& core, std::string_view name);
Result<Entry> addFrom(const std::shared_ptr<Core>& core, std::string_view name, Source& src);
Result<Vault::Opened> openReader(const std::shared_ptr<Core>& core, std::string_view id);
Status deleteEntry(Core& core, std::string_view id);

// ---- compaction (compact.cc) -------------------------------------------------

Result<std::unique_ptr<Compaction>> beginCompact(const std::shared_ptr<Core>& core);
Result<SpaceInfo> spaceInfo(Core& core);

}  // namespace vault
