// The header block on arbitrary bytes: parseHeader, marshal, aad, the
// key-derivation check, Peek on a file holding the bytes, and Open for
// headers whose key derivation is cheap enough to run per input.
#include <cstring>

#include "fuzz_util.h"
#include "platform/file.h"
#include "vault/format.h"
#include "vault/vault.h"

using strovo::ByteView;

namespace {

void writeFile(const std::filesystem::path& p, const std::uint8_t* data, std::size_t size) {
  auto f = platform::File::Create(p, 0600);
  FUZZ_CHECK(f.ok());
  if (size) FUZZ_CHECK(f->WriteAt(0, data, size).ok());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto h = vault::parseHeader(ByteView(data, size));
  bool magicOk = size >= vault::headerSize && std::memcmp(data, vault::magic, 8) == 0;
  if (!h) {
    FUZZ_CHECK(h.error().is(magicOk ? vault::ErrVersion : vault::ErrNotContainer));
  } else {
    FUZZ_CHECK(magicOk);
    FUZZ_CHECK(h->Version == 1 && (h->KdfID == vault::KdfPBKDF2 || h->KdfID == vault::KdfArgon2id));
    // Marshal gives the same 384 meaningful bytes back, zeros elsewhere
    // (slot bytes 1-3 and the reserved ranges are not kept).
    strovo::Bytes m = h->marshal();
    FUZZ_CHECK(m.size() == vault::headerSize);
    FUZZ_CHECK(std::memcmp(m.data(), data, 80) == 0);
    for (int i = 0; i < vault::slotCount; ++i) {
      std::size_t s = vault::slotOffset + vault::slotSize * i;
      FUZZ_CHECK(m[s] == data[s]);
      FUZZ_CHECK(std::memcmp(m.data() + s + 4, data + s + 4, 60) == 0);
    }
    for (std::size_t i = 80; i < vault::headerSize; ++i) {
      bool slotByte = i >= vault::slotOffset && i < vault::slotOffset + 4 * vault::slotSize &&
                      ((i - vault::slotOffset) % vault::slotSize == 0 ||
                       (i - vault::slotOffset) % vault::slotSize >= 4);
      if (!slotByte) FUZZ_CHECK(m[i] == 0);
    }
    auto again = vault::parseHeader(m);
    FUZZ_CHECK(again.ok() && *again == *h);
    strovo::Bytes a = h->aad();
    FUZZ_CHECK(a.size() == vault::aadSize);
    FUZZ_CHECK(std::memcmp(a.data(), data, 16) == 0);             // magic, version, kdf id, time
    FUZZ_CHECK(std::memcmp(a.data() + 16, data + 72, 5) == 0);    // memory, lanes
    FUZZ_CHECK(std::memcmp(a.data() + 21, data + 78, 2) == 0);    // flags
    FUZZ_CHECK(std::memcmp(a.data() + 23, data + 16, 48) == 0);   // salt, stick UUID
  }

  // Peek reads the same bytes from a file and never fails loudly.
  const auto& path = fuzz::ScratchPath("header");
  writeFile(path, data, size);
  vault::PeekInfo info = vault::Peek(path);
  if (h) {
    FUZZ_CHECK(info.uuid == coding::HexEncode(h->StickUUID));
    FUZZ_CHECK(info.failCount == h->FailCount && info.failMax == h->FailMax);
  } else {
    FUZZ_CHECK(info.uuid.empty() && info.failCount == 0 && info.failMax == 0);
  }

  // Open runs the whole unlock path (limit check, derivation, slots, counter
  // write, index) when the derivation is cheap; every outcome is an error
  // result or an open container.
  if (h && vault::checkKdf(*h).ok()) {
    bool cheap = h->KdfID == vault::KdfPBKDF2
                     ? h->KdfT <= 64
                     : std::uint64_t{h->KdfT} * std::max<std::uint32_t>(h->KdfMemKiB, 8u * h->KdfLanes) <= 256 &&
                           h->KdfLanes <= 4;
    if (cheap) {
      auto v = vault::Open(path, "geheim", size % 2 == 0);
      if (v.ok()) {
        (void)(*v)->List();
        (void)(*v)->Close();
      }
      auto after = vault::Peek(path);
      FUZZ_CHECK(after.uuid == info.uuid);
    }
  }
  return 0;
}
