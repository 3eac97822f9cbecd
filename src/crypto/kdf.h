// PBKDF2 (RFC 8018) and HKDF (RFC 5869), both over HMAC-SHA256 from the
// platform.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "common/result.h"

namespace kdf {

using strovo::ByteView;
using strovo::Bytes;

// iter < 1 raises CallerError("kdf: iter must be >= 1"); negative lengths,
// and HKDF lengths above RFC 5869's 255 blocks (8160 bytes), raise
// CallerError too.
class CallerError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

Bytes PBKDF2(ByteView password, ByteView salt, long long iter, long long keyLen);

// salt std::nullopt = no salt (32 zero bytes).
Bytes HKDF(ByteView ikm, std::optional<ByteView> salt, ByteView info, long long length);

}  // namespace kdf
