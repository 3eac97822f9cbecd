// The encrypted index: one sealed JSON list of entries in the 1 MiB block at
// offset 4096.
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
}  // namespace

Error indexFullError() { return Error("strovo: Index voll (zu viele Dateien)"); }

Bytes indexKey(ByteView vk) {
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
  if (closed) return closedError();
  std::string encoded = jsonText ? std::string() : encodeIndex(entries);
  const std::string& text = jsonText ? *jsonText : encoded;
  Bytes key = subkeys->Expand(strovo::AsBytes(kIndexInfo), 32);
  auto gcm = gcmFor(key);
  wipe(key);
  if (!gcm) return gcm.error();
  std::uint8_t nonce[nonceSize];
  if (Status st = platform::RandomFill(nonce, sizeof nonce); !st) return st;
  std::size_t sealedLen = text.size() + tagSize;
  if (!indexFits(text.size())) return indexFullError();
  Bytes block(indexSize, 0);
  putU32(block.data(), static_cast<std::uint32_t>(sealedLen));
  std::memcpy(block.data() + 4, nonce, nonceSize);
  if (Status st = gcm->Seal(ByteView(nonce, nonceSize), strovo::AsBytes(text), strovo::AsBytes(kIndexAAD),
                            block.data() + 16);
      !st)
    return st;
  // An index cut off in the middle of this write does not open any more
  // (the block is overwritten in place); a Ctrl+C or a `kill` arriving now
  // takes effect once the block is written.
  platform::HoldTermination hold;
  return f.WriteAt(headerSize, block.data(), block.size());
}

Status Core::commitBatch() {
  if (!batchDirty) return Status::Ok();
  if (closed) return closedError();
  // The chunks reach the disk before the index that names them.
  if (Status st = f.Sync(); !st) return st;
  if (Status st = writeIndex(); !st) return st;
  if (Status st = f.Sync(); !st) return st;
  batchDirty = false;
  return Status::Ok();
}

Status Core::readIndex() {
  if (closed) return closedError();
  std::uint8_t head[16] = {};
  auto n = f.ReadAt(headerSize, head, sizeof head);
  if (!n) return n.error();
  // A file that ends early reads as zeros.
  std::uint32_t len = getU32(head);
  if (len == 0 || len > maxSealedIndex) {
    entries.clear();
    entriesChanged();
    return Status::Ok();
  }
  Bytes sealed(len, 0);
  n = f.ReadAt(headerSize + 16, sealed.data(), sealed.size());
  if (!n) return n.error();
  Bytes key = subkeys->Expand(strovo::AsBytes(kIndexInfo), 32);
  auto gcm = gcmFor(key);
  wipe(key);
  if (!gcm) return gcm.error();
  if (!gcm->Open(ByteView(head + 4, nonceSize), sealed, strovo::AsBytes(kIndexAAD), sealed.data()))
    return ErrCorrupt;
  auto list = decodeIndex(strovo::AsChars(ByteView(sealed.data(), len - tagSize)));
  if (!list) return list.error();
  entries = std::move(*list);
  entriesChanged();
  return Status::Ok();
}

}  // namespace vault
