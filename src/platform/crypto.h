// Cryptographic services of the operating system: AES-256-GCM, HMAC-SHA256,
// the secure random source, constant-time comparison and wiping.
// Linux: OpenSSL's libcrypto (posix/crypto_openssl.cc). Windows: CNG
// (windows/crypto_cng.cc). Nothing outside src/platform/ sees either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

using strovo::ByteView;
using strovo::Bytes;
using strovo::Result;
using strovo::Status;

// AES-256-GCM with 12-byte nonces and the 16-byte tag appended.
class AesGcm {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // key must be 32 bytes.
  static Result<AesGcm> New(ByteView key);

  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // Writes plaintext.size() + 16 bytes to out (ciphertext then tag).
  // out may equal plaintext.data() (in place).
  Status Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out);

  // sealed = ciphertext followed by the tag. Writes sealed.size() - 16 bytes
  // to out and returns true when the tag authenticates; false otherwise
  // (including sealed shorter than the tag). out may equal sealed.data().
  bool Open(ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out);

  // Convenience forms that allocate the result.
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView aad);
  std::optional<Bytes> Open(ByteView nonce, ByteView sealed, ByteView aad);

 private:
  struct Impl;
  explicit AesGcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256, streaming: key once, then Update/Final, Reset to start over
// with the same key.
class HmacSha256 {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kBlockSize = 64;

  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();

  void Update(ByteView data);
  // Writes 32 bytes. The state must be Reset before further use.
  void Final(std::uint8_t out[kSize]);
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fills buf completely from the system's secure random source.
Status RandomFill(std::uint8_t* buf, std::size_t len);
inline Status RandomFill(std::span<std::uint8_t> buf) { return RandomFill(buf.data(), buf.size()); }

// A uniform integer in [0, bound), bound >= 1, without modulo bias
// (rejection sampling over RandomFill).
Result<std::uint64_t> RandomBelow(std::uint64_t bound);

// Compares in time that depends only on the lengths.
bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the compiler cannot drop.
void SecureWipe(void* p, std::size_t len);

// Wipes the given strings when it goes out of scope, whichever way the
// scope is left. For secrets that arrive as std::string from an interface
// that hands out strings; a secret made here lives in a Secret
// (platform/secret.h) instead.
class WipeOnExit {
 public:
  template <class... S>
  explicit WipeOnExit(S&... s) : items_{&s...} {}
  ~WipeOnExit() {
    for (std::string* s : items_)
      if (!s->empty()) SecureWipe(s->data(), s->size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> items_;
};

}  // namespace platform
