// Header block, key slots, additional data and Peek.
#include "vault/format.h"

#include <cstring>

#include "crypto/argon2.h"
#include "platform/file.h"

namespace vault {

// Converts the container's header block between its fixed 4096-byte layout and the header struct,
// and judges whether its key derivation can run here. marshal and parseHeader mirror each other
// offset by offset, so a field moved in one must move in the other. aad packs a subset of the same
// fields into its own, tighter layout. Peek uses parseHeader alone to report the stick's UUID and
// failure counters without a password.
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
  // Starting from zeros fixes every byte that no field covers: bytes 1 to 3 of each slot, the gap
  // from 80 to 127, and everything from 384 (128 + 4 * 64) on.
  Bytes b(headerSize, 0);
  std::uint8_t* p = b.data();
  std::memcpy(p, magic, 8);
  coding::PutBE16(p + 8, Version);
  coding::PutBE16(p + 10, KdfID);
  coding::PutBE32(p + 12, KdfT);
  std::memcpy(p + 16, Salt.data(), Salt.size());
  std::memcpy(p + 48, StickUUID.data(), StickUUID.size());
  coding::PutBE32(p + 64, FailCount);
  coding::PutBE32(p + 68, FailMax);
  coding::PutBE32(p + 72, KdfMemKiB);
  p[76] = KdfLanes;
  p[77] = FailAction;
  coding::PutBE16(p + 78, Flags);
  for (int i = 0; i < slotCount; ++i) {
    std::uint8_t* s = p + slotOffset + slotSize * i;
    s[0] = Slots[i].Kind;
    std::memcpy(s + 4, Slots[i].Nonce.data(), nonceSize);
    std::memcpy(s + 16, Slots[i].Wrapped.data(), wrappedSize);
  }
  return b;
}

// Leaves out the three Fail fields and the slots, so a new failure count does not change these
// bytes. Changing a field, its order or its width here changes what existing slots were bound to.
Bytes header::aad() const {
  Bytes a(aadSize, 0);
  std::uint8_t* p = a.data();
  std::memcpy(p, magic, 8);
  coding::PutBE16(p + 8, Version);
  coding::PutBE16(p + 10, KdfID);
  coding::PutBE32(p + 12, KdfT);
  coding::PutBE32(p + 16, KdfMemKiB);
  p[20] = KdfLanes;
  coding::PutBE16(p + 21, Flags);
  std::memcpy(p + 23, Salt.data(), Salt.size());
  std::memcpy(p + 55, StickUUID.data(), StickUUID.size());
  return a;
}

Result<header> parseHeader(ByteView b) {
  if (b.size() < headerSize) return ErrNotContainer;
  const std::uint8_t* p = b.data();
  if (std::memcmp(p, magic, 8) != 0) return ErrNotContainer;
  header h;
  h.Version = coding::GetBE16(p + 8);
  h.KdfID = coding::GetBE16(p + 10);
  h.KdfT = coding::GetBE32(p + 12);
  std::memcpy(h.Salt.data(), p + 16, h.Salt.size());
  std::memcpy(h.StickUUID.data(), p + 48, h.StickUUID.size());
  h.FailCount = coding::GetBE32(p + 64);
  h.FailMax = coding::GetBE32(p + 68);
  h.KdfMemKiB = coding::GetBE32(p + 72);
  h.KdfLanes = p[76];
  h.FailAction = p[77];
  h.Flags = coding::GetBE16(p + 78);
  for (int i = 0; i < slotCount; ++i) {
    const std::uint8_t* s = p + slotOffset + slotSize * i;
    h.Slots[i].Kind = s[0];
    std::memcpy(h.Slots[i].Nonce.data(), s + 4, nonceSize);
    std::memcpy(h.Slots[i].Wrapped.data(), s + 16, wrappedSize);
  }
  // An unknown KDF is reported as an unsupported version. Cost parameters pass unchecked; checkKdf
  // judges them.
  if ((h.KdfID != KdfPBKDF2 && h.KdfID != KdfArgon2id) || h.Version != 1) return ErrVersion;
  return h;
}

Status checkKdf(const header& h) {
  if (h.KdfT == 0) return ErrKdfParams;
  // PBKDF2 uses neither lanes nor memory, so those fields are not looked at.
  if (h.KdfID == KdfPBKDF2) {
    if (h.KdfT > maxPBKDF2Iterations) return ErrKdfParams;
    return Status::Ok();
  }
  if (h.KdfLanes == 0) return ErrKdfParams;
  // Argon2 never uses fewer than 8 blocks of 1 KiB per lane.
  std::uint64_t mem = std::max<std::uint64_t>(h.KdfMemKiB, 8ull * h.KdfLanes);
  // Both factors are below 2^32, so the 64-bit product cannot overflow. With 65536 KiB, a time
  // cost of 512 gives exactly 2^25 and passes; 513 is refused.
  if (mem * h.KdfT > maxArgon2Work) return ErrKdfParams;
  if (!argon2::MemoryAvailable(h.KdfMemKiB, h.KdfLanes)) return ErrKdfParams;
  return Status::Ok();
}

PeekInfo Peek(const fs::path& path) {
  auto f = platform::File::OpenRead(path);
  if (!f) return {};
  std::uint8_t buf[headerSize];
  auto n = f->ReadAt(0, buf, sizeof buf);
  // A file shorter than the header block gives the same default PeekInfo as one that cannot be
  // opened or parsed; the caller gets no error.
  if (!n || *n != headerSize) return {};
  auto h = parseHeader(ByteView(buf, headerSize));
  if (!h) return {};
  return PeekInfo{coding::HexEncode(h->StickUUID), h->FailCount, h->FailMax, h->FailAction};
}

}  // namespace vault
