// PBKDF2 (RFC 8018, section 5.2) and HKDF (RFC 5869) with HMAC-SHA256.
#include "crypto/kdf.h"

#include <cstring>

#include "platform/crypto.h"

namespace kdf {

namespace {
// Derives keys with HMAC-SHA256 in two ways. PBKDF2 chains many HMAC rounds over a password for
// each 32-byte block; HKDF extracts one keyed HMAC from the input key, then expands it. Hkdf keeps
// that keyed state in prf_, so Expand can run repeatedly, provided each call leaves prf_ reset for
// the next. Both build whole blocks in a Secret and cut it to the length asked for.
constexpr std::size_t kHashLen = platform::HmacSha256::kSize;
}  // namespace

platform::Secret PBKDF2(ByteView password, ByteView salt, long long iter, long long keyLen) {
  if (iter < 1) throw CallerError("kdf: iter must be >= 1");
  if (keyLen < 0) throw CallerError("kdf: negative key length");
  const auto len = static_cast<std::size_t>(keyLen);
  // Rounds up: 40 bytes need (40 + 31) / 32 = 2 blocks, cut from 64 bytes at the end; 0 needs none
  // and gives an empty key.
  const std::size_t blocks = (len + kHashLen - 1) / kHashLen;
  platform::Secret out;
  out.reserve(blocks * kHashLen);
  std::uint8_t u[kHashLen], t[kHashLen];
  // Block numbers start at 1 and are hashed big-endian after the salt, which makes the blocks
  // differ.
  for (std::size_t i = 1; i <= blocks; ++i) {
    platform::HmacSha256 prf(password);
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                     static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    prf.Update(salt);
    prf.Update(ByteView(counter, 4));
    prf.Final(u);
    std::memcpy(t, u, kHashLen);
    // Round 1 is already in t, so iter 1 skips this loop. Each round hashes the one before it, and
    // Reset keeps the password key.
    for (long long j = 2; j <= iter; ++j) {
      prf.Reset();
      prf.Update(ByteView(u, kHashLen));
      prf.Final(u);
      for (std::size_t k = 0; k < kHashLen; ++k) t[k] ^= u[k];
    }
    out.append(ByteView(t, kHashLen));
  }
  platform::SecureWipe(u, sizeof u);
  platform::SecureWipe(t, sizeof t);
  out.resize(len);  // wipes the last block's unused tail
  return out;
}

namespace {

constexpr std::uint8_t kZeroSalt[kHashLen] = {};

// The extract step: HMAC(salt, ikm) as the key of the expand step's HMAC.
platform::HmacSha256 extractedPrf(ByteView ikm, std::optional<ByteView> salt) {
  std::uint8_t prk[kHashLen];
  {
    platform::HmacSha256 extract(salt ? *salt : ByteView(kZeroSalt, kHashLen));
    extract.Update(ikm);
    extract.Final(prk);
  }
  platform::HmacSha256 prf(ByteView(prk, kHashLen));
  // The wipe must follow the construction of prf, which reads prk as its key.
  platform::SecureWipe(prk, sizeof prk);
  return prf;
}

}  // namespace

Hkdf::Hkdf(ByteView ikm, std::optional<ByteView> salt) : prf_(extractedPrf(ikm, salt)) {}

platform::Secret Hkdf::Expand(ByteView info, long long length) {
  if (length < 0) throw CallerError("kdf: negative length");
  // RFC 5869's one-byte block counter ends at 255 blocks.
  if (length > static_cast<long long>(255 * kHashLen)) throw CallerError("kdf: HKDF length above 8160 bytes");
  const auto len = static_cast<std::size_t>(length);
  platform::Secret out;
  out.reserve(len + kHashLen);
  std::uint8_t t[kHashLen];
  std::size_t tLen = 0;
  for (std::size_t c = 1; out.size() < len; ++c) {
    // The first block uses the state as the constructor or the previous Expand left it; after
    // Final a Reset is required.
    if (c > 1) prf_.Reset();
    // tLen is 0 for the first block, so the unset t is not read; later blocks chain on the one
    // before.
    prf_.Update(ByteView(t, tLen));
    prf_.Update(info);
    // The length limit keeps c at 255 or below, so the cast loses nothing.
    const std::uint8_t cb = static_cast<std::uint8_t>(c);
    prf_.Update(ByteView(&cb, 1));
    prf_.Final(t);
    tLen = kHashLen;
    out.append(ByteView(t, kHashLen));
  }
  prf_.Reset();  // ready for the next key, and the spent state is gone
  platform::SecureWipe(t, sizeof t);
  out.resize(len);  // wipes the last block's unused tail
  return out;
}

platform::Secret HKDF(ByteView ikm, std::optional<ByteView> salt, ByteView info, long long length) {
  // Checked here as well as in Expand, so a bad length throws before the extract step runs.
  if (length < 0) throw CallerError("kdf: negative length");
  if (length > static_cast<long long>(255 * kHashLen)) throw CallerError("kdf: HKDF length above 8160 bytes");
  return Hkdf(ikm, salt).Expand(info, length);
}

}  // namespace kdf
