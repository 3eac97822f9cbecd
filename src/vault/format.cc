// Header block, key slots, additional data and Peek.
#include "vault/format.h"

#include <cstring>

#include "crypto/argon2.h"
#include "platform/file.h"

namespace vault {

const ErrorDef ErrNotContainer{"strovo: keine gültige Container-Datei"};
const ErrorDef ErrVersion{"strovo: nicht unterstützte Formatversion"};
const ErrorDef ErrWrongSecret{"strovo: falsches Passwort oder Recovery-Key"};
const ErrorDef ErrLocked{"strovo: Container gesperrt (zu viele Fehlversuche)"};
const ErrorDef ErrRecoveryOnly{"strovo: gesperrt — nur noch mit Recovery-Key zu öffnen"};
const ErrorDef ErrReadOnly{"strovo: dieser Container ist schreibgeschützt"};
const ErrorDef ErrCorrupt{"strovo: Daten beschädigt oder manipuliert"};
const ErrorDef ErrNotFound{"strovo: Eintrag nicht gefunden"};
const ErrorDef ErrBusy{"strovo: Container ist gerade in einem anderen Programm geöffnet — nichts geändert"};
const ErrorDef ErrKdfParams{
    "strovo: Schlüsselableitung mit den Parametern dieses Containers hier nicht ausführbar"};

Bytes header::marshal() const {
  Bytes b(headerSize, 0);
  std::uint8_t* p = b.data();
  std::memcpy(p, magic, 8);
  putU16(p + 8, Version);
  putU16(p + 10, KdfID);
  putU32(p + 12, KdfT);
  std::memcpy(p + 16, Salt.data(), Salt.size());
  std::memcpy(p + 48, StickUUID.data(), StickUUID.size());
  putU32(p + 64, FailCount);
  putU32(p + 68, FailMax);
  putU32(p + 72, KdfMemKiB);
  p[76] = KdfLanes;
  p[77] = FailAction;
  putU16(p + 78, Flags);
  for (int i = 0; i < slotCount; ++i) {
    std::uint8_t* s = p + slotOffset + slotSize * i;
    s[0] = Slots[i].Kind;
    std::memcpy(s + 4, Slots[i].Nonce.data(), nonceSize);
    std::memcpy(s + 16, Slots[i].Wrapped.data(), wrappedSize);
  }
  return b;
}

Bytes header::aad() const {
  Bytes a(aadSize, 0);
  std::uint8_t* p = a.data();
  std::memcpy(p, magic, 8);
  putU16(p + 8, Version);
  putU16(p + 10, KdfID);
  putU32(p + 12, KdfT);
  putU32(p + 16, KdfMemKiB);
  p[20] = KdfLanes;
  putU16(p + 21, Flags);
  std::memcpy(p + 23, Salt.data(), Salt.size());
  std::memcpy(p + 55, StickUUID.data(), StickUUID.size());
  return a;
}

Result<header> parseHeader(ByteView b) {
  if (b.size() < headerSize) return ErrNotContainer;
  const std::uint8_t* p = b.data();
  if (std::memcmp(p, magic, 8) != 0) return ErrNotContainer;
  header h;
  h.Version = getU16(p + 8);
  h.KdfID = getU16(p + 10);
  h.KdfT = getU32(p + 12);
  std::memcpy(h.Salt.data(), p + 16, h.Salt.size());
  std::memcpy(h.StickUUID.data(), p + 48, h.StickUUID.size());
  h.FailCount = getU32(p + 64);
  h.FailMax = getU32(p + 68);
  h.KdfMemKiB = getU32(p + 72);
  h.KdfLanes = p[76];
  h.FailAction = p[77];
  h.Flags = getU16(p + 78);
  for (int i = 0; i < slotCount; ++i) {
    const std::uint8_t* s = p + slotOffset + slotSize * i;
    h.Slots[i].Kind = s[0];
    std::memcpy(h.Slots[i].Nonce.data(), s + 4, nonceSize);
    std::memcpy(h.Slots[i].Wrapped.data(), s + 16, wrappedSize);
  }
  if ((h.KdfID != KdfPBKDF2 && h.KdfID != KdfArgon2id) || h.Version != 1) return ErrVersion;
  return h;
}

Status checkKdf(const header& h) {
  if (h.KdfT == 0) return ErrKdfParams;
  if (h.KdfID == KdfPBKDF2) {
    if (h.KdfT > maxPBKDF2Iterations) return ErrKdfParams;
    return Status::Ok();
  }
  if (h.KdfLanes == 0) return ErrKdfParams;
  // Argon2 never uses fewer than 8 blocks of 1 KiB per lane.
  std::uint64_t mem = std::max<std::uint64_t>(h.KdfMemKiB, 8ull * h.KdfLanes);
  if (mem * h.KdfT > maxArgon2Work) return ErrKdfParams;
  if (!argon2::MemoryAvailable(h.KdfMemKiB, h.KdfLanes)) return ErrKdfParams;
  return Status::Ok();
}

std::string hexEncode(ByteView b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(b.size() * 2, '0');
  for (std::size_t i = 0; i < b.size(); ++i) {
    s[2 * i] = digits[b[i] >> 4];
    s[2 * i + 1] = digits[b[i] & 15];
  }
  return s;
}

std::optional<Bytes> hexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2, 0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

PeekInfo Peek(const fs::path& path) {
  auto f = platform::File::OpenRead(path);
  if (!f) return {};
  std::uint8_t buf[headerSize];
  auto n = f->ReadAt(0, buf, sizeof buf);
  if (!n || *n != headerSize) return {};
  auto h = parseHeader(ByteView(buf, headerSize));
  if (!h) return {};
  return PeekInfo{hexEncode(h->StickUUID), h->FailCount, h->FailMax, h->FailAction};
}

}  // namespace vault
