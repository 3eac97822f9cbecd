// Argon2 version 0x13 as in RFC 9106. The block memory comes from the
// platform in one piece; every slice of every pass runs one thread per lane
// (the caller's thread takes lane 0), unless the segments are so short that
// the caller's thread fills them all faster.
#include "crypto/argon2.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/coding.h"
#include "crypto/blake2b.h"
#include "platform/crypto.h"
#include "platform/memory.h"

// AVX2 code for single functions: GCC and clang on x86-64.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STROVO_ARGON2_AVX2 1
#include <immintrin.h>
#endif

namespace argon2 {

using strovo::Error;

namespace {

constexpr std::uint32_t kVersion = 0x13;
constexpr std::uint32_t kSyncPoints = 4;
constexpr std::size_t kBlockWords = 128;
constexpr std::size_t kBlockBytes = 1024;
constexpr std::size_t kAddressesInBlock = 128;
constexpr std::size_t kPrehashSize = 64;
constexpr std::size_t kPrehashSeedSize = 72;

struct Block {
  std::uint64_t v[kBlockWords];
};

void writeLE32(blake2b::Digest& d, std::uint32_t v) {
  std::uint8_t b[4];
  coding::PutLE32(b, v);
  d.Write(b);
}

// The digests below always have valid sizes (1..64, no key).
blake2b::Digest newDigest(std::size_t size) { return blake2b::New(size).value(); }

// H' of RFC 9106, section 3.3: out receives outLen bytes.
void blake2bHash(std::uint8_t* out, std::uint32_t outLen, ByteView in) {
  if (outLen <= blake2b::kSize) {
    blake2b::Digest d = newDigest(outLen);
    writeLE32(d, outLen);
    d.Write(in);
    d.SumInto(out);
    return;
  }
  std::uint8_t v[blake2b::kSize];
  blake2b::Digest d = newDigest(blake2b::kSize);
  writeLE32(d, outLen);
  d.Write(in);
  d.SumInto(v);
  std::uint32_t r = (outLen + 31) / 32 - 2;
  std::memcpy(out, v, 32);
  out += 32;
  for (std::uint32_t k = 2; k <= r; ++k) {
    d.Reset();
    d.Write(ByteView(v, sizeof v));
    d.SumInto(v);
    std::memcpy(out, v, 32);
    out += 32;
  }
  blake2b::Digest last = newDigest(outLen - 32 * r);
  last.Write(ByteView(v, sizeof v));
  last.SumInto(out);
}

// ---- compression G (RFC 9106, sections 3.5 and 3.6) -------------------------

inline std::uint64_t rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline std::uint64_t fBlaMka(std::uint64_t x, std::uint64_t y) {
  constexpr std::uint64_t m = 0xFFFFFFFFULL;
  return x + y + 2 * ((x & m) * (y & m));
}

// One half of GB on four independent quadruples at once: the four chains
// interleaved give the processor work to overlap while one multiplication is
// under way. r1, r2: the rotations of this half (32, 24, then 16, 63).
#define STROVO_GB_HALF4(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, r1, r2) \
  a0 = fBlaMka(a0, b0);                                                                          \
  a1 = fBlaMka(a1, b1);                                                                          \
  a2 = fBlaMka(a2, b2);                                                                          \
  a3 = fBlaMka(a3, b3);                                                                          \
  d0 = rotr64(d0 ^ a0, r1);                                                                      \
  d1 = rotr64(d1 ^ a1, r1);                                                                      \
  d2 = rotr64(d2 ^ a2, r1);                                                                      \
  d3 = rotr64(d3 ^ a3, r1);                                                                      \
  c0 = fBlaMka(c0, d0);                                                                          \
  c1 = fBlaMka(c1, d1);                                                                          \
  c2 = fBlaMka(c2, d2);                                                                          \
  c3 = fBlaMka(c3, d3);                                                                          \
  b0 = rotr64(b0 ^ c0, r2);                                                                      \
  b1 = rotr64(b1 ^ c1, r2);                                                                      \
  b2 = rotr64(b2 ^ c2, r2);                                                                      \
  b3 = rotr64(b3 ^ c3, r2);

// The permutation P on the sixteen words v0..v15: GB on the four columns
// (v0, v4, v8, v12) ... (v3, v7, v11, v15), then on the four diagonals
// (v0, v5, v10, v15) ... (v3, v4, v9, v14).
#define STROVO_BLAMKA(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15)                    \
  STROVO_GB_HALF4(v0, v4, v8, v12, v1, v5, v9, v13, v2, v6, v10, v14, v3, v7, v11, v15, 32, 24)                 \
  STROVO_GB_HALF4(v0, v4, v8, v12, v1, v5, v9, v13, v2, v6, v10, v14, v3, v7, v11, v15, 16, 63)                 \
  STROVO_GB_HALF4(v0, v5, v10, v15, v1, v6, v11, v12, v2, v7, v8, v13, v3, v4, v9, v14, 32, 24)                 \
  STROVO_GB_HALF4(v0, v5, v10, v15, v1, v6, v11, v12, v2, v7, v8, v13, v3, v4, v9, v14, 16, 63)

// P on the sixteen words of src at the given offsets, kept in registers and
// written to the same offsets of dst (which may be src).
template <int o0, int o1, int o2, int o3, int o4, int o5, int o6, int o7, int o8, int o9, int o10,
          int o11, int o12, int o13, int o14, int o15>
inline void blamkaGeneric(const std::uint64_t* src, std::uint64_t* dst) {
  std::uint64_t v0 = src[o0], v1 = src[o1], v2 = src[o2], v3 = src[o3], v4 = src[o4], v5 = src[o5],
                v6 = src[o6], v7 = src[o7], v8 = src[o8], v9 = src[o9], v10 = src[o10], v11 = src[o11],
                v12 = src[o12], v13 = src[o13], v14 = src[o14], v15 = src[o15];
  STROVO_BLAMKA(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15)
  dst[o0] = v0, dst[o1] = v1, dst[o2] = v2, dst[o3] = v3, dst[o4] = v4, dst[o5] = v5, dst[o6] = v6;
  dst[o7] = v7, dst[o8] = v8, dst[o9] = v9, dst[o10] = v10, dst[o11] = v11, dst[o12] = v12;
  dst[o13] = v13, dst[o14] = v14, dst[o15] = v15;
}
#undef STROVO_BLAMKA
#undef STROVO_GB_HALF4

// G(x, y) stored into out, or XORed into it (withXor); out may be x or y.
// R = x XOR y; P on the eight rows of R (words 16i..16i+15) gives Q; P on the
// eight columns of Q (words 2j, 2j+1, 2j+16, 2j+17, ..., 2j+112, 2j+113); the
// result is Q XOR R.
template <bool withXor>
void processBlockGeneric(Block* out, const Block* x, const Block* y) {
  Block r, q;
  for (std::size_t i = 0; i < kBlockWords; ++i) r.v[i] = x->v[i] ^ y->v[i];
  for (std::size_t i = 0; i < 8; ++i)
    blamkaGeneric<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>(r.v + 16 * i, q.v + 16 * i);
  for (std::size_t j = 0; j < 8; ++j)
    blamkaGeneric<0, 1, 16, 17, 32, 33, 48, 49, 64, 65, 80, 81, 96, 97, 112, 113>(q.v + 2 * j, q.v + 2 * j);
  if constexpr (withXor) {
    for (std::size_t i = 0; i < kBlockWords; ++i) out->v[i] ^= q.v[i] ^ r.v[i];
  } else {
    for (std::size_t i = 0; i < kBlockWords; ++i) out->v[i] = q.v[i] ^ r.v[i];
  }
}

// ---- the same with AVX2, chosen at run time ----------------------------------
//
// The four interleaved quadruples of the portable code are the four lanes of
// a 256-bit register here: a = (v0..v3), b = (v4..v7), c = (v8..v11),
// d = (v12..v15) hold the columns; rotating b, c and d by one, two and three
// lanes lines up the diagonals. Only built where the compiler can target
// AVX2 for single functions; the portable code runs everywhere else and on
// processors without AVX2.

#ifdef STROVO_ARGON2_AVX2
#define STROVO_AVX2 __attribute__((target("avx2")))

STROVO_AVX2 inline __m256i fBlaMka4(__m256i x, __m256i y) {
  __m256i z = _mm256_mul_epu32(x, y);  // the low halves' products
  return _mm256_add_epi64(_mm256_add_epi64(x, y), _mm256_add_epi64(z, z));
}

STROVO_AVX2 inline void gbHalf4(__m256i& a, __m256i& b, __m256i& c, __m256i& d, bool second) {
  const __m256i rot24 = _mm256_setr_epi8(3, 4, 5, 6, 7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10, 3, 4, 5, 6,
                                         7, 0, 1, 2, 11, 12, 13, 14, 15, 8, 9, 10);
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 4, 5, 6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9, 2, 3, 4, 5,
                                         6, 7, 0, 1, 10, 11, 12, 13, 14, 15, 8, 9);
  a = fBlaMka4(a, b);
  d = _mm256_xor_si256(d, a);
  d = second ? _mm256_shuffle_epi8(d, rot16) : _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 3, 0, 1));
  c = fBlaMka4(c, d);
  b = _mm256_xor_si256(b, c);
  b = second ? _mm256_or_si256(_mm256_srli_epi64(b, 63), _mm256_add_epi64(b, b))
             : _mm256_shuffle_epi8(b, rot24);
}

// P on the sixteen words a, b, c, d (four each, in order).
STROVO_AVX2 inline void blamka4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  gbHalf4(a, b, c, d, false);
  gbHalf4(a, b, c, d, true);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(0, 3, 2, 1));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(2, 1, 0, 3));
  gbHalf4(a, b, c, d, false);
  gbHalf4(a, b, c, d, true);
  b = _mm256_permute4x64_epi64(b, _MM_SHUFFLE(2, 1, 0, 3));
  c = _mm256_permute4x64_epi64(c, _MM_SHUFFLE(1, 0, 3, 2));
  d = _mm256_permute4x64_epi64(d, _MM_SHUFFLE(0, 3, 2, 1));
}

STROVO_AVX2 inline __m256i load4(const std::uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
STROVO_AVX2 inline void store4(std::uint64_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
// Words lo[0], lo[1], hi[0], hi[1].
STROVO_AVX2 inline __m256i load2x2(const std::uint64_t* lo, const std::uint64_t* hi) {
  __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(l), h, 1);
}
STROVO_AVX2 inline void store2x2(std::uint64_t* lo, std::uint64_t* hi, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lo), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hi), _mm256_extracti128_si256(v, 1));
}

// processBlockGeneric's twin, word for word the same result.
template <bool withXor>
STROVO_AVX2 void processBlockAvx2(Block* out, const Block* x, const Block* y) {
  Block r, q;
  for (std::size_t i = 0; i < kBlockWords; i += 4)
    store4(r.v + i, _mm256_xor_si256(load4(x->v + i), load4(y->v + i)));
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint64_t* s = r.v + 16 * i;
    __m256i a = load4(s), b = load4(s + 4), c = load4(s + 8), d = load4(s + 12);
    blamka4(a, b, c, d);
    std::uint64_t* t = q.v + 16 * i;
    store4(t, a), store4(t + 4, b), store4(t + 8, c), store4(t + 12, d);
  }
  for (std::size_t j = 0; j < 8; ++j) {
    std::uint64_t* s = q.v + 2 * j;
    __m256i a = load2x2(s, s + 16), b = load2x2(s + 32, s + 48), c = load2x2(s + 64, s + 80),
            d = load2x2(s + 96, s + 112);
    blamka4(a, b, c, d);
    store2x2(s, s + 16, a), store2x2(s + 32, s + 48, b), store2x2(s + 64, s + 80, c);
    store2x2(s + 96, s + 112, d);
  }
  for (std::size_t i = 0; i < kBlockWords; i += 4) {
    __m256i v = _mm256_xor_si256(load4(q.v + i), load4(r.v + i));
    if constexpr (withXor) v = _mm256_xor_si256(v, load4(out->v + i));
    store4(out->v + i, v);
  }
}
#undef STROVO_AVX2

bool processorHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
std::atomic<bool> useAvx2{processorHasAvx2()};
#else
std::atomic<bool> useAvx2{false};
bool processorHasAvx2() { return false; }
#endif

inline void processBlock(Block* out, const Block* x, const Block* y) {
#ifdef STROVO_ARGON2_AVX2
  if (useAvx2.load(std::memory_order_relaxed)) return processBlockAvx2<false>(out, x, y);
#endif
  processBlockGeneric<false>(out, x, y);
}
inline void processBlockXOR(Block* out, const Block* x, const Block* y) {
#ifdef STROVO_ARGON2_AVX2
  if (useAvx2.load(std::memory_order_relaxed)) return processBlockAvx2<true>(out, x, y);
#endif
  processBlockGeneric<true>(out, x, y);
}

// ---- the derivation ---------------------------------------------------------

struct Instance {
  Block* memory;
  std::uint32_t passes;
  std::uint32_t blocks;  // m'
  std::uint32_t lanes;
  std::uint32_t laneLength;
  std::uint32_t segmentLength;
  Type type;
};

// Position of the reference block within its lane (RFC 9106, section
// 3.4.1.2): J1 is the low half of the pseudo-random word.
std::uint32_t indexAlpha(const Instance& in, std::uint32_t pass, std::uint32_t slice,
                         std::uint32_t index, std::uint32_t j1, bool sameLane) {
  std::uint32_t size;  // W
  if (pass == 0) {
    if (slice == 0) {
      size = index - 1;
    } else if (sameLane) {
      size = slice * in.segmentLength + index - 1;
    } else {
      size = slice * in.segmentLength - (index == 0 ? 1 : 0);
    }
  } else {
    if (sameLane) {
      size = in.laneLength - in.segmentLength + index - 1;
    } else {
      size = in.laneLength - in.segmentLength - (index == 0 ? 1 : 0);
    }
  }
  // phi
  std::uint64_t x = (static_cast<std::uint64_t>(j1) * j1) >> 32;
  std::uint64_t y = (static_cast<std::uint64_t>(size) * x) >> 32;
  std::uint64_t relative = size - 1 - y;
  std::uint32_t start = 0;
  if (pass != 0 && slice != kSyncPoints - 1) start = (slice + 1) * in.segmentLength;
  return static_cast<std::uint32_t>((start + relative) % in.laneLength);
}

// Computes the blocks of segment (pass, slice, lane).
void fillSegment(const Instance& in, std::uint32_t pass, std::uint32_t slice, std::uint32_t lane) {
  const bool independent =
      in.type == kArgon2i || (in.type == kArgon2id && pass == 0 && slice < kSyncPoints / 2);
  Block address{}, input{}, zero{};
  auto nextAddresses = [&] {
    ++input.v[6];
    processBlock(&address, &zero, &input);
    processBlock(&address, &zero, &address);
  };
  if (independent) {
    input.v[0] = pass;
    input.v[1] = lane;
    input.v[2] = slice;
    input.v[3] = in.blocks;
    input.v[4] = in.passes;
    input.v[5] = in.type;
  }
  std::uint32_t first = 0;
  const std::uint32_t laneStart = lane * in.laneLength;
  if (pass == 0 && slice == 0) {
    // The lane's memory is new to the system: have it backed in one call
    // rather than one fault per page (a fifth of a fresh process's time
    // where there are no huge pages), by the thread that fills the lane.
    platform::Prefault(&in.memory[laneStart], static_cast<std::size_t>(in.laneLength) * kBlockBytes);
    first = 2;
    if (independent) nextAddresses();
  }
  std::uint32_t offset = slice * in.segmentLength + first;  // position j within the lane
  for (std::uint32_t index = first; index < in.segmentLength; ++index, ++offset) {
    std::uint32_t prev = offset == 0 ? in.laneLength - 1 : offset - 1;
    std::uint64_t rand;
    if (independent) {
      if (index % kAddressesInBlock == 0) nextAddresses();
      rand = address.v[index % kAddressesInBlock];
    } else {
      rand = in.memory[laneStart + prev].v[0];
    }
    std::uint32_t refLane = static_cast<std::uint32_t>((rand >> 32) % in.lanes);
    if (pass == 0 && slice == 0) refLane = lane;
    std::uint32_t refIndex =
        indexAlpha(in, pass, slice, index, static_cast<std::uint32_t>(rand), refLane == lane);
    Block* cur = &in.memory[laneStart + offset];
    const Block* prevBlock = &in.memory[laneStart + prev];
    const Block* ref = &in.memory[static_cast<std::size_t>(refLane) * in.laneLength + refIndex];
    // Pass 0 stores G itself, which equals XORing it into a zero block.
    if (pass == 0) {
      processBlock(cur, prevBlock, ref);
    } else {
      processBlockXOR(cur, prevBlock, ref);
    }
  }
}

// H0 (RFC 9106, section 3.2, step 2) into the first 64 bytes of h0.
void initHash(std::uint8_t h0[kPrehashSeedSize], Type y, ByteView password, ByteView salt,
              ByteView secret, ByteView data, std::uint32_t time, std::uint32_t memory,
              std::uint32_t lanes, std::uint32_t keyLen) {
  blake2b::Digest d = newDigest(blake2b::kSize);
  writeLE32(d, lanes);
  writeLE32(d, keyLen);
  writeLE32(d, memory);
  writeLE32(d, time);
  writeLE32(d, kVersion);
  writeLE32(d, y);
  for (ByteView v : {password, salt, secret, data}) {
    writeLE32(d, static_cast<std::uint32_t>(v.size()));
    d.Write(v);
  }
  d.SumInto(h0);
}

void initBlocks(const Instance& in, std::uint8_t h0[kPrehashSeedSize]) {
  std::uint8_t buf[kBlockBytes];
  for (std::uint32_t l = 0; l < in.lanes; ++l) {
    coding::PutLE32(h0 + kPrehashSize + 4, l);
    for (std::uint32_t i = 0; i < 2; ++i) {
      coding::PutLE32(h0 + kPrehashSize, i);
      blake2bHash(buf, kBlockBytes, ByteView(h0, kPrehashSeedSize));
      Block& b = in.memory[static_cast<std::size_t>(l) * in.laneLength + i];
      for (std::size_t k = 0; k < kBlockWords; ++k) b.v[k] = coding::GetLE64(buf + 8 * k);
    }
  }
  platform::SecureWipe(buf, sizeof buf);
}

// Segments shorter than this many blocks are filled on the caller's thread
// one lane after the other: starting a thread costs about as much as a few
// dozen blocks, so with little memory per lane the thread starts, not the
// blocks, would set the time, and a header with a huge time cost over a few
// KiB would run far longer than its work (time cost x memory) suggests.
// The segments of one slice never read each other, so the order of the
// lanes within a slice does not change the result.
constexpr std::uint32_t kMinThreadedSegment = 256;

// Runs all passes, one thread per lane for every slice (lane 0 on the
// caller's thread), or all lanes on the caller's thread for short segments.
strovo::Status processBlocks(const Instance& in) {
  const bool threaded = in.lanes > 1 && in.segmentLength >= kMinThreadedSegment;
  std::vector<std::thread> tasks;
  tasks.reserve(in.lanes);
  for (std::uint32_t pass = 0; pass < in.passes; ++pass) {
    for (std::uint32_t slice = 0; slice < kSyncPoints; ++slice) {
      if (!threaded) {
        for (std::uint32_t lane = 0; lane < in.lanes; ++lane) fillSegment(in, pass, slice, lane);
        continue;
      }
      std::string failure;
      for (std::uint32_t lane = 1; lane < in.lanes; ++lane) {
        try {
          tasks.emplace_back([&in, pass, slice, lane] { fillSegment(in, pass, slice, lane); });
        } catch (const std::system_error& e) {
          failure = e.what();
          break;
        }
      }
      if (failure.empty()) fillSegment(in, pass, slice, 0);
      for (auto& t : tasks) t.join();
      tasks.clear();
      if (!failure.empty()) return Error("argon2: cannot start a lane: " + failure);
    }
  }
  return strovo::Status::Ok();
}

platform::Secret extractKey(const Instance& in, std::uint32_t keyLen) {
  Block& last = in.memory[in.blocks - 1];
  for (std::uint32_t l = 0; l + 1 < in.lanes; ++l) {
    const Block& b = in.memory[static_cast<std::size_t>(l) * in.laneLength + in.laneLength - 1];
    for (std::size_t k = 0; k < kBlockWords; ++k) last.v[k] ^= b.v[k];
  }
  std::uint8_t buf[kBlockBytes];
  for (std::size_t k = 0; k < kBlockWords; ++k) coding::PutLE64(buf + 8 * k, last.v[k]);
  platform::Secret out;
  out.resize(keyLen);
  blake2bHash(out.data(), keyLen, ByteView(buf, sizeof buf));
  platform::SecureWipe(buf, sizeof buf);
  return out;
}

// m' for memory m and p lanes: a multiple of 4p, at least 8p.
std::uint32_t blockCount(std::uint32_t memoryKiB, std::uint32_t lanes) {
  std::uint32_t m = 4 * lanes * (memoryKiB / (4 * lanes));
  if (m < 8 * lanes) m = 8 * lanes;
  return m;
}

}  // namespace

Result<platform::Secret> deriveKey(Type y, ByteView password, ByteView salt, ByteView secret, ByteView data,
                                   std::uint32_t time, std::uint32_t memoryKiB, std::uint8_t threads,
                                   std::uint32_t keyLen) {
  if (time < 1) throw CallerError("argon2: number of rounds too small");
  if (threads < 1) throw CallerError("argon2: parallelism degree too low");
  if (keyLen < 1) throw CallerError("argon2: key length too small");
  for (ByteView v : {password, salt, secret, data})
    if (v.size() > UINT32_MAX) return Error("argon2: input too long");
  try {
    const std::uint32_t lanes = threads;
    const std::uint32_t blocks = blockCount(memoryKiB, lanes);
    auto mem = platform::LargeMemory::Allocate(static_cast<std::size_t>(blocks) * kBlockBytes);
    if (!mem.ok())
      return Error("argon2: cannot have " + std::to_string(memoryKiB) + " KiB of memory (" +
                   mem.error().message() + ")");
    Instance in{};
    in.memory = static_cast<Block*>(mem->data());
    in.passes = time;
    in.blocks = blocks;
    in.lanes = lanes;
    in.laneLength = blocks / lanes;
    in.segmentLength = in.laneLength / kSyncPoints;
    in.type = y;

    std::uint8_t h0[kPrehashSeedSize];
    initHash(h0, y, password, salt, secret, data, time, memoryKiB, lanes, keyLen);
    initBlocks(in, h0);
    platform::SecureWipe(h0, sizeof h0);
    auto st = processBlocks(in);
    if (!st.ok()) return st.error();
    return extractKey(in, keyLen);
  } catch (const std::bad_alloc&) {
    return Error("argon2: out of memory");
  }
}

Result<platform::Secret> IDKey(ByteView password, ByteView salt, std::uint32_t time, std::uint32_t memoryKiB,
                               std::uint8_t threads, std::uint32_t keyLen) {
  return deriveKey(kArgon2id, password, salt, {}, {}, time, memoryKiB, threads, keyLen);
}

bool EngineAvailable(Engine e) { return e == Engine::kPortable || processorHasAvx2(); }

bool UseEngine(Engine e) {
  if (!EngineAvailable(e)) return false;
  useAvx2.store(e == Engine::kAvx2);
  return true;
}

bool MemoryAvailable(std::uint32_t memoryKiB, std::uint8_t threads) {
  if (threads < 1) return false;
  std::uint64_t bytes = static_cast<std::uint64_t>(blockCount(memoryKiB, threads)) * kBlockBytes;
  std::uint64_t limit = platform::MemoryLimit();
  return limit == 0 || bytes <= limit;
}

}  // namespace argon2
