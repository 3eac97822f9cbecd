// What the engine's parts share inside package vault: the state of an open
// container and the internal operations (key slots, recovery-key text, the
// index, entry keys). Tests include this header; the programs do not.
#pragma once

#include <array>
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
  std::vector<Entry> entries;
  std::int64_t dataEnd = dataStart;
  bool frischErzeugt = false;
  bool closed = false;
  // A container built beside its path (CreateBeside): the temporary file f
  // is, the path it goes to, and the claimed old file there, if any.
  bool staged = false;
  fs::path stagedPath, finalPath;
  platform::File oldFile;
  Status install();
  bool writerActive = false;
  std::int64_t writerStart = 0;  // where the active writer's entry begins
  bool compacting = false;
  // A batch of adds (Vault::BeginBatch): records not yet in the index on
  // disk, and while a batch adds, the index's JSON text as encodeIndex
  // gives it for entries, kept up to date record by record so that neither
  // the fit check nor the commit encodes the whole list again. Whatever
  // changes entries otherwise drops it.
  bool batch = false;
  bool batchDirty = false;
  std::optional<std::string> jsonText;
  // A batch's sealed chunks, gathered so that many small files cost one
  // write instead of one each: gatherLen bytes that belong at gatherAt,
  // ending where the next chunk goes. Whatever reads or places the file's
  // bytes (a reader, the index write, compaction) flushes them first.
  static constexpr std::size_t kGatherSize = std::size_t{4} << 20;
  std::unique_ptr<std::uint8_t[]> gather;
  std::int64_t gatherAt = 0;
  std::size_t gatherLen = 0;
  // Writes the gathered chunks. If that fails, the file is cut back to
  // where they begin and the batch's records whose chunks they held leave
  // the list: only entries whose bytes are in the file are ever indexed.
  Status flushGathered();
  // Forgets gathered bytes at and beyond from (an add that failed).
  void dropGathered(std::int64_t from) {
    if (gatherLen > 0 && gatherAt + static_cast<std::int64_t>(gatherLen) > from)
      gatherLen = from > gatherAt ? static_cast<std::size_t>(from - gatherAt) : 0;
  }
  // New entries' IDs and nonce prefixes, drawn from the secure random
  // source in blocks instead of one draw per entry. The values are public
  // (the index names them); only their freshness matters.
  std::array<std::uint8_t, 20 * 64> fresh;
  std::size_t freshUsed = sizeof fresh;
  Status takeFresh(std::span<std::uint8_t, 20> out);

  // The first live entry with this ID, or null. The lookup table behind it
  // is built on first use and dropped by entriesChanged, which every change
  // of entries must call.
  const Entry* findLive(std::string_view id);
  // The live entry with this ID, else the first deleted one.
  const Entry* findAny(std::string_view id);
  // Entries being read now, by ID, with the number of open readers: their
  // chunks stay where they are and are never reused, deleted or not.
  std::unordered_map<std::string, int> reading;
  void entriesChanged() {
    liveByID.clear();
    liveByIDBuilt = false;
  }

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
  // was written before it reaches the disk first.
  Status writeIndex();
  Status writeIndexOnce();
  Status readIndex();
  // False only between Create's first steps and its first index write: the
  // block in place holds nothing a copy would need to save.
  bool indexOnDisk = true;
  // The end of the index's safety copy while one lies beyond the data
  // (a write in place failed); 0 otherwise. The file is never cut below it.
  std::int64_t copyEnd = 0;
  // The end of the chunks an unfinished add has written so far; 0 when
  // none is under way. The index's copy goes beyond it.
  std::int64_t writerEnd = 0;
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

 private:
  std::unordered_map<std::string, std::size_t> liveByID;
  bool liveByIDBuilt = false;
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

Bytes indexKey(ByteView vk);
// The JSON text of the index: "null" for no entries, else a compact array.
std::string encodeIndex(const std::vector<Entry>& entries);
// One record of that array, without a separating comma.
std::string encodeRecord(const Entry& e);
// Accepts null and arrays of records with the keys id, name, size, mtime,
// off, np and optionally del.
Result<std::vector<Entry>> decodeIndex(std::string_view json);

// ---- entry data (entries.cc) ----------------------------------------------

Bytes fileKey(ByteView vk, std::string_view id);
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
