// BLAKE2b as in RFC 7693, sequential mode, with one portable compression
// function.
#include "crypto/blake2b.h"

#include <cstring>

#include "common/coding.h"
#include "platform/crypto.h"

namespace blake2b {

using strovo::Error;

namespace {

// Computes BLAKE2b digests, keyed or unkeyed, over input that arrives in pieces. New checks the
// sizes and has Reset load the chaining value; Write passes full blocks to hashBlocks but holds
// back the last 1 to 128 bytes, because the last block must be compressed with the final flag,
// which only finalize sets. Sum and SumInto finalize on copies, so more input may follow them.
// MarshalBinary and UnmarshalBinary carry an unkeyed state out and back in through one fixed
// layout.
constexpr std::uint64_t kIV[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// Message schedule; rounds 10 and 11 use rows 0 and 1 again.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

constexpr std::uint64_t kFinalFlag = ~std::uint64_t{0};
constexpr std::size_t kMarshaledHeader = 3;
constexpr char kMagic[kMarshaledHeader + 1] = "b2b";

inline std::uint64_t rotr(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Big-endian, for the marshaled record only; message words and digest output are little-endian.
void appendUint64(Bytes& b, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t consumeUint64(const std::uint8_t* p) { return coding::GetBE64(p); }

// Compresses len / 128 blocks of p into h, raising the counter c by 128
// before each block.
void hashBlocks(std::uint64_t h[8], std::uint64_t c[2], std::uint64_t flag,
                       const std::uint8_t* p, std::size_t len) {
  std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
  std::uint64_t h4 = h[4], h5 = h[5], h6 = h[6], h7 = h[7];
  std::uint64_t c0 = c[0], c1 = c[1];
  // The message words may hold a password; they are wiped once at the end.
  std::uint64_t m[16];
  // A tail shorter than 128 bytes is skipped, so callers pass whole blocks.
  for (std::size_t i = 0; i + kBlockSize <= len; i += kBlockSize) {
    c0 += kBlockSize;
    // The sum is below 128 only if it wrapped: 2^64 - 128 plus 128 gives 0, and the carry goes to
    // the high word.
    if (c0 < kBlockSize) ++c1;
    for (int k = 0; k < 16; ++k) m[k] = coding::GetLE64(p + i + 8 * k);
    std::uint64_t v0 = h0, v1 = h1, v2 = h2, v3 = h3, v4 = h4, v5 = h5, v6 = h6, v7 = h7;
    std::uint64_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
    // The byte counter and the flag enter the compression here, so equal blocks at different
    // positions mix differently, and the last block differs from one in the middle.
    std::uint64_t v12 = kIV[4] ^ c0, v13 = kIV[5] ^ c1, v14 = kIV[6] ^ flag, v15 = kIV[7];

#define STROVO_B2B_G(a, b, c, d, x, y) \
  a = a + b + (x);                     \
  d = rotr(d ^ a, 32);                 \
  c = c + d;                           \
  b = rotr(b ^ c, 24);                 \
  a = a + b + (y);                     \
  d = rotr(d ^ a, 16);                 \
  c = c + d;                           \
  b = rotr(b ^ c, 63);
// The first four calls mix the columns of the 4x4 state, the last four its diagonals; row r of
// kSigma picks the two message words for each call.
#define STROVO_B2B_ROUND(r)                                                  \
  STROVO_B2B_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]])            \
  STROVO_B2B_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]])            \
  STROVO_B2B_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]])           \
  STROVO_B2B_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]])           \
  STROVO_B2B_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]])           \
  STROVO_B2B_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]])         \
  STROVO_B2B_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]])          \
  STROVO_B2B_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]])

    STROVO_B2B_ROUND(0)
    STROVO_B2B_ROUND(1)
    STROVO_B2B_ROUND(2)
    STROVO_B2B_ROUND(3)
    STROVO_B2B_ROUND(4)
    STROVO_B2B_ROUND(5)
    STROVO_B2B_ROUND(6)
    STROVO_B2B_ROUND(7)
    STROVO_B2B_ROUND(8)
    STROVO_B2B_ROUND(9)
    STROVO_B2B_ROUND(10)
    STROVO_B2B_ROUND(11)
#undef STROVO_B2B_ROUND
#undef STROVO_B2B_G

    h0 ^= v0 ^ v8;
    h1 ^= v1 ^ v9;
    h2 ^= v2 ^ v10;
    h3 ^= v3 ^ v11;
    h4 ^= v4 ^ v12;
    h5 ^= v5 ^ v13;
    h6 ^= v6 ^ v14;
    h7 ^= v7 ^ v15;
  }
  h[0] = h0, h[1] = h1, h[2] = h2, h[3] = h3, h[4] = h4, h[5] = h5, h[6] = h6, h[7] = h7;
  c[0] = c0, c[1] = c1;
  platform::SecureWipe(m, sizeof m);
}

}  // namespace

Result<Digest> New(std::size_t size, ByteView key) {
  if (size < 1 || size > kSize) return Error("blake2b: invalid hash size");
  if (key.size() > kMaxKey) return Error("blake2b: invalid key size");
  Digest d;
  d.size_ = size;
  d.keyLen_ = key.size();
  // key_ starts as 128 zero bytes, so a shorter key ends up padded to a whole block, the form
  // Reset copies.
  if (!key.empty()) std::memcpy(d.key_.data(), key.data(), key.size());
  d.Reset();
  return d;
}

Result<Digest> New512(ByteView key) { return New(kSize, key); }

void Digest::Reset() {
  for (int i = 0; i < 8; ++i) h_[i] = kIV[i];
  // Digest length in the low byte, key length in the next, fanout and depth 1 above them. Size 64
  // with a 32-byte key gives 0x01012040.
  h_[0] ^= 0x01010000ULL ^ (static_cast<std::uint64_t>(keyLen_) << 8) ^ size_;
  c_ = {0, 0};
  offset_ = 0;
  // The padded key counts as the first input block. It stays in the buffer uncompressed, since
  // with no message after it, it is also the last block and needs the final flag.
  if (keyLen_ > 0) {
    block_ = key_;
    offset_ = kBlockSize;
  }
}

std::size_t Digest::Write(ByteView in) {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  const std::size_t total = n;
  if (n == 0) return 0;
  if (offset_ > 0) {
    std::size_t r = kBlockSize - offset_;
    // Equality belongs here: with offset_ 100 and 28 new bytes the buffer becomes exactly full and
    // waits, as no later input may come.
    if (n <= r) {
      std::memcpy(block_.data() + offset_, p, n);
      offset_ += n;
      return total;
    }
    std::memcpy(block_.data() + offset_, p, r);
    // Reached only when input is left over beyond this block, so it cannot be the last and the
    // flag is 0.
    hashBlocks(h_.data(), c_.data(), 0, block_.data(), kBlockSize);
    offset_ = 0;
    p += r;
    n -= r;
  }
  if (n > kBlockSize) {
    std::size_t nn = n & ~(kBlockSize - 1);
    // An exact multiple keeps one block back for finalize: 256 bytes compress 128 and buffer 128,
    // while 300 bytes compress 256 and buffer 44.
    if (nn == n) nn -= kBlockSize;
    hashBlocks(h_.data(), c_.data(), 0, p, nn);
    p += nn;
    n -= nn;
  }
  if (n > 0) std::memcpy(block_.data(), p, n);
  offset_ = n;
  return total;
}

void Digest::finalize(std::uint8_t out[kSize]) const {
  std::uint64_t h[8];
  std::uint64_t c[2] = {c_[0], c_[1]};
  for (int i = 0; i < 8; ++i) h[i] = h_[i];
  std::uint8_t block[kBlockSize];
  std::memcpy(block, block_.data(), offset_);
  std::memset(block + offset_, 0, kBlockSize - offset_);
  // hashBlocks adds a whole block to the counter; take back the padding.
  std::uint64_t pad = kBlockSize - offset_;
  // The borrow must be settled before the subtraction. For a 10-byte message pad is 118 and both
  // words wrap below zero; hashBlocks then adds 128, which brings the low word to 10 and carries
  // the high word back to 0.
  if (c[0] < pad) --c[1];
  c[0] -= pad;
  hashBlocks(h, c, kFinalFlag, block, kBlockSize);
  platform::SecureWipe(block, sizeof block);
  for (int i = 0; i < 8; ++i) coding::PutLE64(out + 8 * i, h[i]);
  platform::SecureWipe(h, sizeof h);
}

Digest::~Digest() {
  platform::SecureWipe(block_.data(), block_.size());
  platform::SecureWipe(key_.data(), key_.size());
  // The chaining value depends on the key and on all input compressed so far, so it is wiped as
  // well.
  platform::SecureWipe(h_.data(), sizeof h_);
}

void Digest::SumInto(std::uint8_t* out) const {
  std::uint8_t full[kSize];
  finalize(full);
  // finalize writes 64 bytes whatever the digest size, so it needs the local buffer; out gets only
  // the first size_ bytes.
  std::memcpy(out, full, size_);
  platform::SecureWipe(full, sizeof full);
}

Bytes Digest::Sum(Bytes b) const {
  std::uint8_t full[kSize];
  finalize(full);
  b.append(full, size_);
  platform::SecureWipe(full, sizeof full);
  return b;
}

Result<Bytes> Digest::MarshalBinary() const {
  // The record has no field for the key, and before the first compression block_ still holds it in
  // full.
  if (keyLen_ != 0) return Error("crypto/blake2b: cannot marshal MACs");
  Bytes b;
  // The layout adds up to 213 bytes: 3 magic, 64 chaining value, 16 counter, 1 digest size, 128
  // buffer, 1 offset.
  b.reserve(kMarshaledSize);
  b.append(reinterpret_cast<const std::uint8_t*>(kMagic), kMarshaledHeader);
  for (auto w : h_) appendUint64(b, w);
  appendUint64(b, c_[0]);
  appendUint64(b, c_[1]);
  b.push_back(static_cast<std::uint8_t>(size_));
  b.append(block_.data(), kBlockSize);
  b.push_back(static_cast<std::uint8_t>(offset_));
  return b;
}

Status Digest::UnmarshalBinary(ByteView r) {
  // The length test comes first so that memcmp does not read past a short record.
  if (r.size() < kMarshaledHeader || std::memcmp(r.data(), kMagic, kMarshaledHeader) != 0)
    return Error("crypto/blake2b: invalid hash state identifier");
  if (r.size() != kMarshaledSize) return Error("crypto/blake2b: invalid hash state size");
  const std::uint8_t* p = r.data() + kMarshaledHeader;
  // Offsets count from after the magic: 64 bytes of h_ and 16 of c_ put the size at 80, the buffer
  // at 81 and the buffer offset at 209.
  std::size_t size = p[80];
  std::size_t offset = p[80 + 1 + kBlockSize];
  if (size < 1 || size > kSize) return Error("crypto/blake2b: invalid hash size in state");
  // 128 is valid, as Write leaves a full buffer waiting; a larger value would make kBlockSize -
  // offset_ wrap. All checks precede the first assignment, so a rejected record leaves the digest
  // unchanged.
  if (offset > kBlockSize) return Error("crypto/blake2b: invalid buffer offset in state");
  for (int i = 0; i < 8; ++i) h_[i] = consumeUint64(p + 8 * i);
  c_[0] = consumeUint64(p + 64);
  c_[1] = consumeUint64(p + 72);
  size_ = size;
  std::memcpy(block_.data(), p + 81, kBlockSize);
  offset_ = offset;
  return Status::Ok();
}

}  // namespace blake2b
