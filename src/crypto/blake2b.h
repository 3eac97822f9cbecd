// BLAKE2b (RFC 7693): sequential mode, digest 1..64 bytes, optional key of up
// to 64 bytes, one portable compression function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace blake2b {

using strovo::ByteView;
using strovo::Bytes;
using strovo::Result;
using strovo::Status;

inline constexpr std::size_t kBlockSize = 128;
inline constexpr std::size_t kSize = 64;      // maximum and BLAKE2b-512 digest length
inline constexpr std::size_t kMaxKey = 64;
inline constexpr std::size_t kMarshaledSize = 213;

class Digest {
 public:
  Digest(const Digest&) = default;
  Digest& operator=(const Digest&) = default;
  // Wipes the buffered input and the key: a password hashed through a
  // digest on the stack leaves no copy there.
  ~Digest();
  // size 1..64, key up to 64 bytes (empty = unkeyed).
  std::size_t Write(ByteView p);
  // Appends the digest to b and returns it; the state is unchanged.
  Bytes Sum(Bytes b = {}) const;
  // Writes the Size()-byte digest to out without allocating; the state is
  // unchanged.
  void SumInto(std::uint8_t* out) const;
  void Reset();
  std::size_t Size() const { return size_; }
  static constexpr std::size_t BlockSize() { return kBlockSize; }
  Result<Bytes> MarshalBinary() const;
  Status UnmarshalBinary(ByteView record);

 private:
  friend Result<Digest> New(std::size_t size, ByteView key);
  Digest() = default;
  // Pads the buffered bytes, compresses them as the final block on copies of
  // h and c and writes all 64 bytes of the chaining value.
  void finalize(std::uint8_t out[kSize]) const;

  std::array<std::uint64_t, 8> h_{};
  std::array<std::uint64_t, 2> c_{};
  std::size_t size_ = 0;
  std::array<std::uint8_t, kBlockSize> block_{};
  std::size_t offset_ = 0;
  std::array<std::uint8_t, kBlockSize> key_{};
  std::size_t keyLen_ = 0;
};

Result<Digest> New(std::size_t size, ByteView key = {});
Result<Digest> New512(ByteView key = {});

}  // namespace blake2b
