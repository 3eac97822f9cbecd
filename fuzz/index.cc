// Index blocks under a known vault key, and the entries they name.
//
// The first input byte picks the form of the rest:
//   0  the raw bytes of the index block (length, nonce, sealed text): length
//      handling and authentication;
//   1  the JSON text of the index, sealed here under the known key, so that
//      the decoder sees every mutation; each live entry is then read through
//      a chunk reader over a file that holds one real entry's chunk;
//   2  names for entries: encoding any name must give an index that decodes
//      again to the same records.
// Every outcome is an error result, never a crash.
#include <cstring>

#include "common/json.h"
#include "fuzz_util.h"
#include "platform/crypto.h"
#include "vault/internal.h"

using strovo::ByteView;
using strovo::Bytes;
using strovo::Status;

namespace {

constexpr char kID[] = "00112233445566778899aabbccddeeff";
constexpr char kNP[] = "0a0b0c0d";
constexpr char kContent[] = "Inhalt der Probedatei";

vault::VaultKey knownKey() {
  vault::VaultKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
  return k;
}

// The sealed chunk of the one real entry: id kID, nonce prefix kNP, at the
// start of the data region.
Bytes realChunk() {
  auto vk = knownKey();
  auto key = vault::fileKey(vk, kID);
  auto gcm = vault::gcmFor(key.view());
  FUZZ_CHECK(gcm.ok());
  auto id = coding::HexDecode(kID);
  auto np = coding::HexDecode(kNP);
  auto sealed = gcm->Seal(vault::chunkNonce(*np, 0), strovo::AsBytes(kContent), vault::chunkAAD(*id, 0));
  FUZZ_CHECK(sealed.ok());
  return *sealed;
}

// The index block (its used head only; the file ends after it, which reads
// as zeros) for the JSON text.
Bytes sealIndex(std::string_view json) {
  auto vk = knownKey();
  auto key = vault::indexKey(vk);
  auto gcm = vault::gcmFor(key.view());
  FUZZ_CHECK(gcm.ok());
  std::uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes block(16 + json.size() + 16, 0);
  coding::PutBE32(block.data(), static_cast<std::uint32_t>(json.size() + 16));
  std::memcpy(block.data() + 4, nonce, 12);
  FUZZ_CHECK(gcm->Seal(ByteView(nonce, 12), strovo::AsBytes(json), strovo::AsBytes("strovo/index/v1"),
                       block.data() + 16)
                 .ok());
  return block;
}

// A container state over a scratch file holding the header area, the given
// index bytes and the real entry's chunk.
std::shared_ptr<vault::Core> coreWith(ByteView indexBytes) {
  static const Bytes chunk = realChunk();
  auto core = std::make_shared<vault::Core>();
  auto f = platform::File::Create(fuzz::ScratchPath("index"), 0600);
  FUZZ_CHECK(f.ok());
  core->f = std::move(*f);
  if (!indexBytes.empty()) FUZZ_CHECK(core->f.WriteAt(vault::headerSize, indexBytes.data(), indexBytes.size()).ok());
  FUZZ_CHECK(core->f.WriteAt(vault::dataStart, chunk.data(), chunk.size()).ok());
  core->setKey(knownKey());
  core->catalog.setDataEnd(vault::dataStart + static_cast<std::int64_t>(chunk.size()));
  return core;
}

void readAll(const std::shared_ptr<vault::Core>& core) {
  std::vector<std::uint8_t> buf(4096);
  for (const vault::Entry& e : core->catalog.entries()) {
    auto r = vault::openReader(core, e.ID);
    if (e.Deleted) {
      // A deleted record is found only when a live one shares its ID.
      continue;
    }
    if (!r) {
      FUZZ_CHECK(r.error().is(vault::ErrCorrupt));
      continue;
    }
    std::string got;
    for (;;) {
      auto n = r->stream->Read(buf.data(), buf.size());
      if (!n) {
        FUZZ_CHECK(n.error().is(vault::ErrCorrupt));
        // A failed stream stays failed.
        auto again = r->stream->Read(buf.data(), buf.size());
        FUZZ_CHECK(!again.ok() && again.error().is(vault::ErrCorrupt));
        break;
      }
      if (*n == 0) {
        // Only the real entry can be read to its end: its bytes, unchanged.
        FUZZ_CHECK(got == kContent);
        FUZZ_CHECK(r->entry.ID == kID && r->entry.Offset == vault::dataStart);
        break;
      }
      FUZZ_CHECK(*n <= buf.size());
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
      FUZZ_CHECK(got.size() <= sizeof kContent);
    }
  }
}

bool validUtf8(std::string_view s) { return json::Quote(s).find("\\ufffd") == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto core = coreWith(rest);
      Status st = core->readIndex();
      if (st) {
        readAll(core);
      } else {
        FUZZ_CHECK(st.error().is(vault::ErrCorrupt));
      }
      break;
    }
    case 1: {
      std::string_view json = strovo::AsChars(rest);
      if (json.size() + 32 > vault::indexSize) return 0;
      auto core = coreWith(sealIndex(json));
      Status st = core->readIndex();
      if (!st) {
        // Authentication passed; only the decoder can refuse.
        FUZZ_CHECK(st.error().message().rfind("strovo: Index nicht lesbar: ", 0) == 0);
        break;
      }
      // What was read is written back the same way.
      auto again = vault::decodeIndex(vault::encodeIndex(core->catalog.entries()));
      FUZZ_CHECK(again.ok() && *again == core->catalog.entries());
      readAll(core);
      // Deleting and writing keep the index readable.
      if (!core->catalog.entries().empty()) {
        core->frischErzeugt = true;
        std::string id = core->catalog.entries().front().ID;
        Status del = vault::deleteEntry(*core, id);
        FUZZ_CHECK(del.ok());
        auto before = core->catalog.entries();
        FUZZ_CHECK(core->readIndex().ok());
        FUZZ_CHECK(core->catalog.entries() == before);
      }
      break;
    }
    case 2: {
      // Up to four names separated by NUL bytes.
      std::vector<vault::Entry> entries;
      std::string_view names = strovo::AsChars(rest);
      for (int i = 0; i < 4 && !names.empty(); ++i) {
        std::size_t z = names.find('\0');
        vault::Entry e;
        e.ID = kID;
        e.Name = std::string(names.substr(0, z));
        e.Size = static_cast<std::int64_t>(names.size()) * 977 - 5000;
        e.Modified = -e.Size;
        e.Offset = vault::dataStart;
        e.Nonce = kNP;
        e.Deleted = i == 2;
        entries.push_back(e);
        names = z == std::string_view::npos ? std::string_view() : names.substr(z + 1);
      }
      auto back = vault::decodeIndex(vault::encodeIndex(entries));
      FUZZ_CHECK(back.ok());
      FUZZ_CHECK(back->size() == entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (validUtf8(entries[i].Name)) FUZZ_CHECK((*back)[i] == entries[i]);
        FUZZ_CHECK((*back)[i].Size == entries[i].Size && (*back)[i].Deleted == entries[i].Deleted);
      }
      break;
    }
  }
  return 0;
}
