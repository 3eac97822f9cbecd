// PBKDF2 (RFC 8018) and HKDF (RFC 5869), both over HMAC-SHA256 from the
// platform.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "common/result.h"
#include "platform/crypto.h"
#include "platform/secret.h"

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

// Both derive straight into a Secret: no plain copy of the key is left.
platform::Secret PBKDF2(ByteView password, ByteView salt, long long iter, long long keyLen);

// salt std::nullopt = no salt (32 zero bytes).
platform::Secret HKDF(ByteView ikm, std::optional<ByteView> salt, ByteView info, long long length);

// HKDF with its extract step done once, for many keys from one input key:
// Expand(info, length) gives what HKDF(ikm, salt, info, length) gives, at
// the cost of the expand step alone. Holds only the keyed HMAC state.
class Hkdf {
 public:
  Hkdf(ByteView ikm, std::optional<ByteView> salt);
  platform::Secret Expand(ByteView info, long long length);

 private:
  platform::HmacSha256 prf_;
};

}  // namespace kdf
