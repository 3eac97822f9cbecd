// The encrypted index: one sealed JSON list of entries in the 1 MiB block at
// offset 4096.
//
// The safety copy. The block is rewritten in place, and a write cut off in
// the middle (a stick pulled during a delete or at the end of an upload)
// leaves a block that no longer authenticates: without more, every entry
// would be lost. So each rewrite goes in three steps:
//
//   1. The new block's used part (length, nonce, sealed JSON) is appended
//      beyond the end of the data, followed by a 16-byte trailer: the eight
//      ASCII bytes "STRVIDX1", the sealed length again (u32 BE) and four
//      zero bytes. One flush makes the copy durable, together with the
//      chunks of an entry being added (they lie before it).
//   2. The whole block is written in place and flushed.
//   3. The file is cut back to the end of the data, which removes the copy.
//      This cut is not flushed: a copy left behind is harmless (below).
//
// Opening reads the block in place as before. Only when it does not
// authenticate (or its length field is 0 or too large) does it look at
// the end of the file: if the file ends in a trailer whose copy
// authenticates under the index key and names no chunk beyond the copy's
// own start, that copy is the index, and a writable handle writes it back
// in place, flushes and cuts the copy off. So a cut anywhere in step 2
// leaves all entries from before plus the new one, a cut in step 1 or
// before leaves the old block in place, which authenticates.
//
// When the block in place does authenticate, a trailing copy is never
// used; the data region simply ends where it starts, so the next add
// writes over it. A copy is only ever newer than or equal to the block
// in place, except after another implementation deleted entries with the
// copy still lying there: restoring it then brings those entries back,
// which loses nothing.
//
// Other implementations never see the copy: they read the block in place,
// and the bytes beyond the last indexed chunk belong to no entry, which
// every reader ignores (an add after them only costs their space). The
// file's length is unchanged after every completed write.
//
// When the medium has no room for the copy (full, or the file would pass
// the file system's size limit), the block is written in place without
// one, as before; a full stick must still let its user delete. A failed
// write in place keeps the copy: whoever cuts the file back after a failed
// operation must not cut below copyEnd.
#include <algorithm>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "crypto/kdf.h"
#include "platform/system.h"
#include "vault/internal.h"

namespace vault {

namespace {
constexpr std::string_view kIndexInfo = "strovo/index";
constexpr std::string_view kIndexAAD = "strovo/index/v1";
constexpr std::uint8_t kCopyMagic[8] = {'S', 'T', 'R', 'V', 'I', 'D', 'X', '1'};
constexpr std::size_t kTrailerSize = 16;
}  // namespace

Error indexFullError() { return Error("strovo: Index voll (zu viele Dateien)"); }

platform::Secret indexKey(ByteView vk) {
  return kdf::HKDF(vk, std::nullopt, strovo::AsBytes(kIndexInfo), 32);
}

void WriteEntry(json::Writer& w, const Entry& e) {
  w.BeginObject();
  w.Key("id").String(e.ID);
  w.Key("name").String(e.Name);
  w.Key("size").Int(e.Size);
  w.Key("mtime").Int(e.Modified);
  w.Key("off").Int(e.Offset);
  w.Key("np").String(e.Nonce);
  if (e.Deleted) w.Key("del").Bool(true);
  w.EndObject();
}

std::string encodeIndex(const std::vector<Entry>& entries) {
  if (entries.empty()) return "null";
  json::Writer w;
  w.BeginArray();
  for (const Entry& e : entries) WriteEntry(w, e);
  w.EndArray();
  return w.take();
}

std::string encodeRecord(const Entry& e) {
  json::Writer w;
  WriteEntry(w, e);
  return w.take();
}

namespace {

Error indexError(const std::string& what) { return Error("strovo: Index nicht lesbar: " + what); }

// Strict field access: a missing key or a value of the wrong type is an
// error, never a silent zero.
Result<std::string> textField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return indexError(std::string("Feld \"") + key + "\" fehlt");
  if (!it->is_string()) return indexError(std::string("Feld \"") + key + "\" ist kein Text");
  return it->get<std::string>();
}

Result<std::int64_t> intField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return indexError(std::string("Feld \"") + key + "\" fehlt");
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return indexError(std::string("Feld \"") + key + "\" außerhalb des Bereichs");
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return indexError(std::string("Feld \"") + key + "\" ist keine ganze Zahl");
}

}  // namespace

Result<std::vector<Entry>> decodeIndex(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return indexError(e.what());
  }
  std::vector<Entry> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return indexError("keine Liste");
  out.reserve(doc.size());
  for (const auto& o : doc) {
    if (!o.is_object()) return indexError("Eintrag ist kein Objekt");
    Entry e;
    auto id = textField(o, "id");
    if (!id) return id.error();
    auto name = textField(o, "name");
    if (!name) return name.error();
    auto size = intField(o, "size");
    if (!size) return size.error();
    auto mtime = intField(o, "mtime");
    if (!mtime) return mtime.error();
    auto off = intField(o, "off");
    if (!off) return off.error();
    auto np = textField(o, "np");
    if (!np) return np.error();
    e.ID = std::move(*id);
    e.Name = std::move(*name);
    e.Size = *size;
    e.Modified = *mtime;
    e.Offset = *off;
    e.Nonce = std::move(*np);
    if (auto it = o.find("del"); it != o.end()) {
      if (!it->is_boolean()) return indexError("Feld \"del\" ist kein Wahrheitswert");
      e.Deleted = it->get<bool>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

Status Core::writeIndex() {
  if (Status st = noteWrite(writeIndexOnce()); !st) return st;
  catalog.written();
  return Status::Ok();
}

Status Core::writeIndexOnce() {
  if (closed) return closedError();
  // The chunks that the index names are in the file before it.
  if (Status st = flushGathered(); !st) return st;
  std::string encoded;
  const std::string& text = catalog.text(encoded);
  auto gcm = gcmFor(subkeys->Expand(strovo::AsBytes(kIndexInfo), 32).view());
  if (!gcm) return gcm.error();
  std::uint8_t nonce[nonceSize];
  if (Status st = platform::RandomFill(nonce, sizeof nonce); !st) return st;
  std::size_t sealedLen = text.size() + tagSize;
  if (!indexFits(text.size())) return indexFullError();
  // The copy's trailer follows the used part of the block.
  Bytes block(indexSize + kTrailerSize, 0);
  coding::PutBE32(block.data(), static_cast<std::uint32_t>(sealedLen));
  std::memcpy(block.data() + 4, nonce, nonceSize);
  if (Status st = gcm->Seal(ByteView(nonce, nonceSize), strovo::AsBytes(text), strovo::AsBytes(kIndexAAD),
                            block.data() + 16);
      !st)
    return st;
  // A Ctrl+C or a `kill` arriving now takes effect once the index is
  // written and its copy removed.
  platform::HoldTermination hold;

  // 1. The copy beyond the data, flushed with whatever was written before.
  // Beyond a copy still needed from a failed write in place, too.
  const std::int64_t copyAt = std::max({catalog.dataEnd(), writer.end(), copyEnd});
  bool withCopy = false;
  if (indexOnDisk) {
    std::uint8_t* trailer = block.data() + 16 + sealedLen;
    std::uint8_t saved[kTrailerSize];
    std::memcpy(saved, trailer, kTrailerSize);
    std::memcpy(trailer, kCopyMagic, sizeof kCopyMagic);
    coding::PutBE32(trailer + 8, static_cast<std::uint32_t>(sealedLen));
    std::memset(trailer + 12, 0, 4);
    Status st = f.WriteAt(copyAt, block.data(), 16 + sealedLen + kTrailerSize);
    std::memcpy(trailer, saved, kTrailerSize);
    if (st) {
      withCopy = true;
    } else {
      (void)f.Truncate(copyAt);
      // No room for it: the block goes in place without a copy.
      auto kind = st.error().kind();
      if (kind != strovo::SysKind::NoSpace && kind != strovo::SysKind::TooLarge) return st;
    }
  }
  if (Status st = f.Sync(); !st) return st;
  if (withCopy) copyEnd = copyAt + static_cast<std::int64_t>(16 + sealedLen + kTrailerSize);

  // 2. The block in place.
  if (Status st = f.WriteAt(headerSize, block.data(), indexSize); !st) return st;
  if (Status st = f.Sync(); !st) return st;
  indexOnDisk = true;

  // 3. The copy's work is done.
  copyEnd = 0;
  if (withCopy) (void)f.Truncate(copyAt);
  return Status::Ok();
}

Status Core::flushGathered() {
  if (gathered.empty()) return Status::Ok();
  const std::int64_t at = gathered.at();
  const ByteView bytes = gathered.take();
  if (Status st = noteWrite(f.WriteAt(at, bytes.data(), bytes.size())); !st) {
    // Never below a copy of the index that a failed write in place left.
    (void)f.Truncate(std::max(at, copyEnd));
    // The records whose chunks reach into the lost bytes go.
    catalog.dropFrom(at);
    writer.cutBack(at);
    return st;
  }
  f.StartWriteback(at, static_cast<std::int64_t>(bytes.size()));
  return Status::Ok();
}

Status Core::commitBatch() {
  if (!catalog.pending()) return Status::Ok();
  if (closed) return closedError();
  // writeIndex flushes the chunks before the index that names them.
  return writeIndex();
}

namespace {

// The end of the last chunk of an entry, or -1 when its numbers make no
// sense.
std::int64_t entryEnd(const Entry& e) {
  if (e.Offset < 0 || e.Size < 0) return -1;
  std::uint64_t stored = static_cast<std::uint64_t>(e.Size) + tagSize * chunkCount(e.Size);
  std::uint64_t end = static_cast<std::uint64_t>(e.Offset) + stored;
  if (end < stored || end > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(end);
}

}  // namespace

Result<std::optional<Core::IndexCopy>> Core::findIndexCopy() {
  const std::optional<IndexCopy> none;
  auto size = f.Size();
  if (!size) return size.error();
  if (*size < dataStart + static_cast<std::int64_t>(16 + tagSize + kTrailerSize)) return none;
  std::uint8_t trailer[kTrailerSize];
  auto n = f.ReadAt(*size - static_cast<std::int64_t>(kTrailerSize), trailer, sizeof trailer);
  if (!n) return n.error();
  if (*n != kTrailerSize || std::memcmp(trailer, kCopyMagic, sizeof kCopyMagic) != 0) return none;
  std::uint32_t len = coding::GetBE32(trailer + 8);
  if (len < tagSize || len > maxSealedIndex) return none;
  std::int64_t at = *size - static_cast<std::int64_t>(kTrailerSize + 16 + len);
  if (at < dataStart) return none;
  IndexCopy copy;
  copy.at = at;
  copy.block.assign(16 + len, 0);
  n = f.ReadAt(at, copy.block.data(), copy.block.size());
  if (!n) return n.error();
  if (*n != copy.block.size() || coding::GetBE32(copy.block.data()) != len) return none;
  auto list = openIndex(copy.block.data());
  if (!list) return none;
  for (const Entry& e : *list) {
    std::int64_t end = entryEnd(e);
    if (end < 0 || end > at) return none;
  }
  copy.entries = std::move(*list);
  return std::optional<IndexCopy>(std::move(copy));
}

Result<std::vector<Entry>> Core::openIndex(std::uint8_t* block) {
  std::uint32_t len = coding::GetBE32(block);
  auto gcm = gcmFor(subkeys->Expand(strovo::AsBytes(kIndexInfo), 32).view());
  if (!gcm) return gcm.error();
  Bytes plain(len - tagSize, 0);
  if (!gcm->Open(ByteView(block + 4, nonceSize), ByteView(block + 16, len), strovo::AsBytes(kIndexAAD),
                 plain.data()))
    return ErrCorrupt;
  return decodeIndex(strovo::AsChars(plain));
}

Status Core::readIndex() {
  if (closed) return closedError();
  Bytes block(16, 0);
  auto n = f.ReadAt(headerSize, block.data(), 16);
  if (!n) return n.error();
  // A file that ends early reads as zeros.
  std::uint32_t len = coding::GetBE32(block.data());
  bool inRange = len != 0 && len <= maxSealedIndex;
  std::optional<Result<std::vector<Entry>>> inPlace;
  if (inRange && len < tagSize) {
    inPlace = Result<std::vector<Entry>>(ErrCorrupt);
  } else if (inRange) {
    block.resize(16 + len, 0);
    n = f.ReadAt(headerSize + 16, block.data() + 16, len);
    if (!n) return n.error();
    inPlace = openIndex(block.data());
  }
  const bool authentic = inPlace && (inPlace->ok() || !inPlace->error().is(ErrCorrupt));

  auto copy = findIndexCopy();
  if (!copy) return copy.error();
  if (authentic) {
    if (!inPlace->ok()) return inPlace->error();  // authentic, but not an index we can read
    catalog.load(std::move(**inPlace));
    // A copy left behind is no data: the next add writes over it.
    if (*copy) {
      bool before = true;
      for (const Entry& e : catalog.entries()) before = before && entryEnd(e) <= (*copy)->at;
      if (before) catalog.setDataEnd(std::max((*copy)->at, dataStart));
    }
    return Status::Ok();
  }

  if (*copy) {
    // The block in place was cut off or damaged; its copy takes its place.
    IndexCopy& c = **copy;
    catalog.load(std::move(c.entries));
    catalog.setDataEnd(c.at);
    indexOnDisk = true;
    if (f.writable()) {
      c.block.resize(indexSize, 0);
      if (f.WriteAt(headerSize, c.block.data(), c.block.size()) && f.Sync()) (void)f.Truncate(c.at);
    }
    return Status::Ok();
  }
  if (!inRange) {
    catalog.load({});
    return Status::Ok();
  }
  return ErrCorrupt;
}

}  // namespace vault
