// The container file format: fixed sizes, the header block and its key
// slots, the additional data that binds the slots to the header, and the
// helpers shared by the engine's parts (hex, big-endian integers).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/coding.h"
#include "common/result.h"
#include "vault/vault.h"

namespace vault {

inline constexpr std::size_t headerSize = 4096;
inline constexpr std::size_t indexSize = 1048576;
inline constexpr std::int64_t dataStart = headerSize + indexSize;  // 1052672
inline constexpr std::size_t chunkSize = 1048576;
inline constexpr std::size_t tagSize = 16;
inline constexpr std::size_t nonceSize = 12;
inline constexpr std::size_t aadSize = 71;

inline constexpr char magic[9] = "STROVO01";

inline constexpr std::uint16_t KdfPBKDF2 = 1;
inline constexpr std::uint16_t KdfArgon2id = 2;
inline constexpr std::uint16_t FlagReadOnly = 1;

inline constexpr std::uint8_t KindEmpty = 0;
inline constexpr std::uint8_t KindPassword = 1;
inline constexpr std::uint8_t KindRecovery = 2;
inline constexpr std::uint8_t KindCompany = 3;

inline constexpr int slotCount = 4;
inline constexpr std::size_t slotOffset = 128;
inline constexpr std::size_t slotSize = 64;
inline constexpr std::size_t wrappedSize = 48;

// The most work one key derivation may cost before a header is refused as
// not runnable: Argon2id time cost times memory in KiB, and PBKDF2
// iterations. Both lie far above any sensible setting (the defaults cost
// 3 x 65536), and keep a damaged header from keeping the process busy for
// hours.
inline constexpr std::uint64_t maxArgon2Work = std::uint64_t{1} << 25;
inline constexpr std::uint64_t maxPBKDF2Iterations = std::uint64_t{1} << 26;

struct keyslot {
  std::uint8_t Kind = 0;
  std::array<std::uint8_t, nonceSize> Nonce{};
  std::array<std::uint8_t, wrappedSize> Wrapped{};
  bool operator==(const keyslot&) const = default;
};

struct header {
  std::uint16_t Version = 1;
  std::uint16_t KdfID = KdfArgon2id;
  std::uint32_t KdfT = 0;
  std::uint32_t KdfMemKiB = 0;
  std::uint8_t KdfLanes = 0;
  std::array<std::uint8_t, 32> Salt{};
  std::array<std::uint8_t, 16> StickUUID{};
  std::uint32_t FailCount = 0;
  std::uint32_t FailMax = 0;
  std::uint8_t FailAction = 0;
  std::uint16_t Flags = 0;
  std::array<keyslot, slotCount> Slots{};

  // The 4096-byte header block.
  Bytes marshal() const;
  // The 71 bytes bound into every slot's authentication.
  Bytes aad() const;
  bool operator==(const header&) const = default;
};

Result<header> parseHeader(ByteView b);

// Refuses key-derivation parameters that cannot be run here (time cost 0,
// no lanes, more memory than the machine holds, absurd work) before
// anything is allocated: ErrKdfParams.
Status checkKdf(const header& h);

}  // namespace vault
