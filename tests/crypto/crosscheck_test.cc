// The primitives against independent implementations, with random inputs:
// BLAKE2b against libsodium, Argon2 against libargon2, PBKDF2 and HKDF
// against OpenSSL. Argon2 below 8 blocks per lane, which libargon2 refuses,
// is compared with a plain transcription of RFC 9106 that is itself first
// checked against libargon2.
#ifdef STROVO_CROSSCHECK

#include <argon2.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "crypto/argon2.h"
#include "crypto/blake2b.h"
#include "crypto/kdf.h"
#include "util.h"

namespace {

using strovo::Bytes;
using strovo::ByteView;
using testutil::Fill;
using testutil::RandomBytes;
using testutil::ToHex;
using testutil::Uniform;

// The reference for the BLAKE2b tests and also the hash inside rfc9106 below, which keeps that
// code independent of the implementation under test. An outLen outside 1 to 64 or a key above 64
// bytes is refused by libsodium and fails the test here.
Bytes SodiumBlake2b(std::size_t outLen, ByteView in, ByteView key = {}) {
  Bytes out(outLen, 0);
  int rc = crypto_generichash_blake2b(out.data(), outLen, in.data(), in.size(),
                                      key.empty() ? nullptr : key.data(), key.size());
  EXPECT_EQ(rc, 0) << "libsodium refused outlen " << outLen << " keylen " << key.size();
  return out;
}

// ---- BLAKE2b ----------------------------------------------------------------

TEST(Blake2bCrossCheck, RandomLengthsKeysAndSplits) {
  // A fixed seed, here as in the other tests, makes a failing trial repeatable.
  std::mt19937_64 rng(7693);
  for (int trial = 0; trial < 400; ++trial) {
    std::size_t len = trial < 300 ? Uniform(rng, 0, 600) : Uniform(rng, 0, 20000);
    std::size_t outLen = Uniform(rng, 1, 64);
    // Every third trial is unkeyed for certain, since a random length would seldom be 0.
    std::size_t keyLen = trial % 3 == 0 ? 0 : Uniform(rng, 0, 64);
    Bytes msg = RandomBytes(rng, len), key = RandomBytes(rng, keyLen);
    auto d = blake2b::New(outLen, key);
    ASSERT_TRUE(d.ok());
    // The piece length may be 0, which tries empty writes as well; the loop then simply draws
    // again.
    for (std::size_t at = 0; at < len;) {
      // Pieces of up to 40 bytes fill a block in several steps, those of up to 300 can span more
      // than two blocks at once.
      std::size_t n = std::min(len - at, Uniform(rng, 0, trial % 2 ? 300 : 40));
      ASSERT_EQ(d->Write(ByteView(msg).subspan(at, n)), n);
      at += n;
    }
    ASSERT_EQ(ToHex(d->Sum()), ToHex(SodiumBlake2b(outLen, msg, key)))
        << "len " << len << " out " << outLen << " key " << keyLen;
  }
}

TEST(Blake2bCrossCheck, SaveAndRestoreAnywhere) {
  std::mt19937_64 rng(213);
  for (int trial = 0; trial < 100; ++trial) {
    // The order of the declarators matters: cut is drawn from the len before it.
    std::size_t len = Uniform(rng, 0, 700), cut = Uniform(rng, 0, len), outLen = Uniform(rng, 1, 64);
    Bytes msg = RandomBytes(rng, len);
    auto a = blake2b::New(outLen);
    a->Write(ByteView(msg).first(cut));
    // The target gets a size of its own, so the comparison fails unless the restored record brings
    // outLen with it. No key is used, because a keyed state cannot be saved.
    auto b = blake2b::New(Uniform(rng, 1, 64));
    ASSERT_TRUE(b->UnmarshalBinary(a->MarshalBinary().value()).ok());
    b->Write(ByteView(msg).subspan(cut));
    ASSERT_EQ(b->Sum(), SodiumBlake2b(outLen, msg)) << len << "/" << cut;
  }
}

// ---- Argon2 -----------------------------------------------------------------

struct Params {
  // The inputs of one derivation, with memory in blocks of 1 KiB. The tests fill it by position in
  // braces, so the order of the fields must not change.
  argon2::Type type;
  Bytes password, salt, secret, data;
  std::uint32_t time, memory, lanes, tagLen;
};

// Gives the lengths of the byte strings instead of their content; the fixed seeds bring the
// content back.
std::string Describe(const Params& p) {
  return "type " + std::to_string(p.type) + " t " + std::to_string(p.time) + " m " +
         std::to_string(p.memory) + " p " + std::to_string(p.lanes) + " T " + std::to_string(p.tagLen) +
         " |P| " + std::to_string(p.password.size()) + " |S| " + std::to_string(p.salt.size()) + " |K| " +
         std::to_string(p.secret.size()) + " |X| " + std::to_string(p.data.size());
}

Bytes Ours(const Params& p) {
  auto k = argon2::deriveKey(p.type, p.password, p.salt, p.secret, p.data, p.time, p.memory,
                             static_cast<std::uint8_t>(p.lanes), p.tagLen);
  EXPECT_TRUE(k.ok()) << k.error().message();
  // After a failure an empty result is returned, so the caller's comparison fails too and no
  // missing key is read.
  return k.ok() ? Bytes(k->data(), k->size()) : Bytes();
}

Bytes LibArgon2(const Params& p) {
  Bytes out(p.tagLen, 0);
  // Copies, because argon2_context takes pointers to non-const data.
  Bytes pw = p.password, salt = p.salt, secret = p.secret, data = p.data;
  // Zeroed, so the allocation callbacks are null and libargon2 uses its own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = p.tagLen;
  ctx.pwd = pw.empty() ? nullptr : pw.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pw.size());
  // Needs no null case, unlike the other inputs: the salts in these tests have at least 8 bytes.
  ctx.salt = salt.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : secret.data();
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = data.empty() ? nullptr : data.data();
  ctx.adlen = static_cast<std::uint32_t>(data.size());
  ctx.t_cost = p.time;
  ctx.m_cost = p.memory;
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  // Version 0x13, the one that Derive writes into H0. It XORs later passes into the old blocks.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The cast relies on both enums using the RFC's numbers: 0 for d, 1 for i, 2 for id.
  int rc = argon2_ctx(&ctx, static_cast<argon2_type>(p.type));
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc) << " for " << Describe(p);
  return out;
}

// RFC 9106 written out plainly: one thread, the reference set built as an
// explicit list, BLAKE2b from libsodium. Memory below 8 blocks per lane is
// raised to 8 blocks per lane while H0 keeps the given m.
namespace rfc9106 {

using Block = std::array<std::uint64_t, 128>;

void Le32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The variable-length hash H'. Up to 64 bytes it is a single BLAKE2b; beyond that, each 64-byte
// hash of a chain gives its first 32 bytes and the last one is used whole.
Bytes HPrime(std::uint32_t t, ByteView a) {
  Bytes in;
  Le32(in, t);
  in.append(a.begin(), a.end());
  if (t <= 64) return SodiumBlake2b(t, in);
  // For t = 100, r = 131 / 32 - 2 = 2: two halves give 64 bytes and the final hash the other 36.
  std::uint32_t r = (t + 31) / 32 - 2;
  Bytes v = SodiumBlake2b(64, in), out = v.substr(0, 32);
  for (std::uint32_t k = 2; k <= r; ++k) {
    v = SodiumBlake2b(64, v);
    out += v.substr(0, 32);
  }
  return out + SodiumBlake2b(t - 32 * r, v);
}

// n must lie between 1 and 63, since a shift by 64 is undefined.
std::uint64_t Rotr(std::uint64_t x, int n) { return x >> n | x << (64 - n); }

// BLAKE2b's mixing step with a product of the low 32-bit halves added to each sum. All arithmetic
// wraps at 64 bits, as the RFC wants.
void GB(std::uint64_t& a, std::uint64_t& b, std::uint64_t& c, std::uint64_t& d) {
  auto mul = [](std::uint64_t x, std::uint64_t y) { return 2 * (x & 0xffffffffu) * (y & 0xffffffffu); };
  a = a + b + mul(a, b);
  d = Rotr(d ^ a, 32);
  c = c + d + mul(c, d);
  b = Rotr(b ^ c, 24);
  a = a + b + mul(a, b);
  d = Rotr(d ^ a, 16);
  c = c + d + mul(c, d);
  b = Rotr(b ^ c, 63);
}

// P over the words at the sixteen given places of q.
void P(Block& q, const std::array<int, 16>& at) {
  // Returns a reference, so GB changes the words of q in place. The first four calls mix the
  // columns of the 4 by 4 matrix, the last four its diagonals.
  auto v = [&](int i) -> std::uint64_t& { return q[at[i]]; };
  GB(v(0), v(4), v(8), v(12));
  GB(v(1), v(5), v(9), v(13));
  GB(v(2), v(6), v(10), v(14));
  GB(v(3), v(7), v(11), v(15));
  GB(v(0), v(5), v(10), v(15));
  GB(v(1), v(6), v(11), v(12));
  GB(v(2), v(7), v(8), v(13));
  GB(v(3), v(4), v(9), v(14));
}

Block G(const Block& x, const Block& y) {
  // r keeps the XOR of the inputs, which is added back at the end, while q is permuted.
  Block r, q;
  for (int i = 0; i < 128; ++i) r[i] = x[i] ^ y[i];
  q = r;
  // The block as 64 registers of 16 bytes: rows are registers 8i..8i+7,
  // columns registers i, i+8, ..., i+56.
  for (int i = 0; i < 8; ++i) {
    std::array<int, 16> at;
    // A register is two neighbouring words, so row 1 covers words 16 to 31.
    for (int k = 0; k < 8; ++k) at[2 * k] = 2 * (8 * i + k), at[2 * k + 1] = 2 * (8 * i + k) + 1;
    P(q, at);
  }
  for (int i = 0; i < 8; ++i) {
    std::array<int, 16> at;
    // Column 1 takes registers 1, 9, ..., 57, that is words 2, 3, 18, 19, ..., 114, 115. It works
    // on the result of the rows, so the two loops cannot change places.
    for (int k = 0; k < 8; ++k) at[2 * k] = 2 * (i + 8 * k), at[2 * k + 1] = 2 * (i + 8 * k) + 1;
    P(q, at);
  }
  for (int i = 0; i < 128; ++i) q[i] ^= r[i];
  return q;
}

// Reads 1024 bytes as little-endian words; k runs downwards because the highest byte has to be
// shifted in first.
Block FromBytes(const Bytes& b) {
  Block out{};
  for (int i = 0; i < 128; ++i)
    for (int k = 7; k >= 0; --k) out[i] = out[i] << 8 | b[8 * i + k];
  return out;
}

Bytes Derive(const Params& p) {
  Bytes rec;
  // The memory goes in as given, before any rounding: with 2 lanes, m = 5 and m = 16 both fill 16
  // blocks but yield different keys.
  for (std::uint32_t v : {p.lanes, p.tagLen, p.memory, p.time, 0x13u, static_cast<std::uint32_t>(p.type)})
    Le32(rec, v);
  // Each length goes before its data, so moving a byte from one input to the next changes H0. An
  // empty input still adds four zero bytes.
  for (const Bytes* v : {&p.password, &p.salt, &p.secret, &p.data}) {
    Le32(rec, static_cast<std::uint32_t>(v->size()));
    rec += *v;
  }
  const Bytes h0 = SodiumBlake2b(64, rec);
  const std::uint32_t lanes = p.lanes;
  // Rounds down to a multiple of 4 * lanes, with 8 * lanes as the floor. 37 with 3 lanes gives 12
  // * 3 = 36, so q = 12 and seg = 3; 5 with 2 lanes gives 0, raised to 16.
  std::uint32_t mPrime = std::max(8 * lanes, 4 * lanes * (p.memory / (4 * lanes)));
  const std::uint32_t q = mPrime / lanes, seg = q / 4;
  std::vector<std::vector<Block>> B(lanes, std::vector<Block>(q, Block{}));
  for (std::uint32_t i = 0; i < lanes; ++i) {
    for (std::uint32_t k = 0; k < 2; ++k) {
      Bytes in = h0;
      Le32(in, k);
      Le32(in, i);
      B[i][k] = FromBytes(HPrime(1024, in));
    }
  }
  const Block zero{};
  for (std::uint32_t r = 0; r < p.time; ++r) {
    // Slices go outside lanes because a block refers to other lanes only in segments that are
    // already complete. The lanes of one slice therefore do not depend on each other, and one
    // thread gets the same result as several.
    for (std::uint32_t s = 0; s < 4; ++s) {
      const bool independent = p.type == argon2::kArgon2i || (p.type == argon2::kArgon2id && r == 0 && s < 2);
      for (std::uint32_t l = 0; l < lanes; ++l) {
        for (std::uint32_t idx = 0; idx < seg; ++idx) {
          const std::uint32_t j = s * seg + idx;
          // The first two blocks of each lane were filled from H0 above.
          if (r == 0 && j < 2) continue;
          // Adding q first keeps the unsigned index from wrapping: at j = 0 the previous block is
          // the lane's last, q - 1.
          const Block& prev = B[l][(j + q - 1) % q];
          std::uint64_t J;
          if (independent) {
            Block z{};
            z[0] = r, z[1] = l, z[2] = s, z[3] = mPrime, z[4] = p.time, z[5] = p.type;
            // One address block serves 128 positions and the counter starts at 1: idx 127 uses
            // block 1, idx 128 the first word of block 2.
            z[6] = idx / 128 + 1;
            J = G(zero, G(zero, z))[idx % 128];
          } else {
            J = prev[0];
          }
          const std::uint32_t j1 = static_cast<std::uint32_t>(J), j2 = static_cast<std::uint32_t>(J >> 32);
          // In the first slice of the first pass no other lane has a finished segment, so the
          // block stays in its own.
          const std::uint32_t refLane = (r == 0 && s == 0) ? l : j2 % lanes;
          std::vector<std::uint32_t> R;
          if (refLane == l) {
            if (r == 0) {
              // Leaves out the previous block, which is already an input of G: at j = 2 only block
              // 0 remains. The sum on the left avoids an unsigned j - 1.
              for (std::uint32_t c = 0; c + 1 < j; ++c) R.push_back(c);
            } else {
              // The other three segments, oldest first, then the finished blocks of this one,
              // without the previous block. With seg = 3, s = 0 and idx = 0 that is 3 to 10, as 11
              // is the previous one.
              for (std::uint32_t k = 0; k + 1 < 3 * seg + idx; ++k) R.push_back(((s + 1) % 4 * seg + k) % q);
            }
          } else {
            if (r == 0) {
              for (std::uint32_t c = 0; c < s * seg; ++c) R.push_back(c);
            } else {
              for (std::uint32_t k = 0; k < 3 * seg; ++k) R.push_back(((s + 1) % 4 * seg + k) % q);
            }
            // For the first block of a segment the RFC also excludes the last block of the other
            // lane's list. A segment has at least two blocks, so the list does not become empty.
            if (idx == 0) R.pop_back();
          }
          // The cast makes the square 64 bits wide. For j1 = 2^31, x is 2^30 and y a quarter of
          // the list: with 8 entries y = 2, which picks R[5]. Small values of j1 pick the newest
          // blocks, and y stays below R.size() because x is below 2^32.
          const std::uint64_t x = (static_cast<std::uint64_t>(j1) * j1) >> 32;
          const std::uint64_t y = (R.size() * x) >> 32;
          const Block next = G(prev, B[refLane][R[R.size() - 1 - y]]);
          if (r == 0) {
            B[l][j] = next;
          } else {
            for (int w = 0; w < 128; ++w) B[l][j][w] ^= next[w];
          }
        }
      }
    }
  }
  Block c = B[0][q - 1];
  for (std::uint32_t i = 1; i < lanes; ++i)
    for (int w = 0; w < 128; ++w) c[w] ^= B[i][q - 1][w];
  Bytes cb;
  for (auto w : c)
    for (int k = 0; k < 8; ++k) cb.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  return HPrime(p.tagLen, cb);
}

}  // namespace rfc9106

Params RandomParams(std::mt19937_64& rng, std::uint32_t minMemoryPerLane) {
  Params p;
  p.type = static_cast<argon2::Type>(Uniform(rng, 0, 2));
  p.lanes = static_cast<std::uint32_t>(Uniform(rng, 1, 8));
  p.time = static_cast<std::uint32_t>(Uniform(rng, 1, 3));
  // Drawn after the lanes, on which both bounds depend. libargon2 needs a minimum of 8 per lane.
  p.memory = static_cast<std::uint32_t>(Uniform(rng, minMemoryPerLane * p.lanes, 8 * p.lanes + 150));
  p.tagLen = static_cast<std::uint32_t>(Uniform(rng, 4, 200));
  p.password = RandomBytes(rng, Uniform(rng, 0, 80));
  p.salt = RandomBytes(rng, Uniform(rng, 8, 48));
  if (rng() % 2) p.secret = RandomBytes(rng, Uniform(rng, 1, 32));
  if (rng() % 2) p.data = RandomBytes(rng, Uniform(rng, 1, 40));
  return p;
}

TEST(Argon2CrossCheck, RandomParametersAgainstLibargon2) {
  testutil::ForEachArgon2Engine([] {
    // Created inside the callback, so every engine gets the same cases.
    std::mt19937_64 rng(9106);
    for (int trial = 0; trial < 60; ++trial) {
      Params p = RandomParams(rng, 8);
      ASSERT_EQ(ToHex(Ours(p)), ToHex(LibArgon2(p))) << Describe(p);
    }
  });
}

TEST(Argon2CrossCheck, ShapesThatMatter) {
  std::vector<Params> cases;
  Params base{argon2::kArgon2id, Fill(9, 'p'), Fill(16, 's'), {}, {}, 2, 64, 1, 32};
  for (auto type : {argon2::kArgon2d, argon2::kArgon2i, argon2::kArgon2id}) {
    // 37 KiB over 3 lanes: 36 blocks, lane length 12, segment length 3.
    Params a = base;
    a.type = type, a.memory = 37, a.lanes = 3;
    cases.push_back(a);
    // One lane of 600 blocks: segments of 150, a second address block at 128.
    Params b = base;
    b.type = type, b.memory = 600, b.lanes = 1, b.time = 1;
    cases.push_back(b);
    // Segments of 256 and 257 blocks over 3 lanes: the lanes run on threads
    // of their own (shorter segments are filled on one thread).
    for (std::uint32_t mem : {3072u, 3084u}) {
      // 3072 / 3 / 4 = 256 and 3084 / 3 / 4 = 257.
      Params c = base;
      c.type = type, c.memory = mem, c.lanes = 3;
      cases.push_back(c);
    }
  }
  // Tag lengths around the 64-byte and 32-byte steps of H'.
  for (std::uint32_t t : {4, 16, 31, 32, 33, 63, 64, 65, 96, 100, 128, 129, 1024}) {
    Params c = base;
    c.tagLen = t;
    cases.push_back(c);
  }
  testutil::ForEachArgon2Engine([&] {
    for (const auto& p : cases) ASSERT_EQ(ToHex(Ours(p)), ToHex(LibArgon2(p))) << Describe(p);
  });
}

TEST(Argon2CrossCheck, PlainTranscriptionAgreesWithLibargon2) {
  std::mt19937_64 rng(31);
  for (int trial = 0; trial < 25; ++trial) {
    Params p = RandomParams(rng, 8);
    // Kept small because the transcription builds a whole reference list for each block, so its
    // cost grows with the square of the memory.
    p.memory = std::min<std::uint32_t>(p.memory, 8 * p.lanes + 40);
    ASSERT_EQ(ToHex(rfc9106::Derive(p)), ToHex(LibArgon2(p))) << Describe(p);
  }
  // The random cases have segments of at most 12 blocks; this one has 150 and so reaches the
  // second address block.
  Params p600{argon2::kArgon2i, Fill(3, 1), Fill(8, 2), {}, {}, 1, 600, 1, 32};
  ASSERT_EQ(ToHex(rfc9106::Derive(p600)), ToHex(LibArgon2(p600)));
}

TEST(Argon2CrossCheck, MemoryBelowEightBlocksPerLane) {
  std::vector<Params> cases;
  Params m5{argon2::kArgon2id, Fill(9, 'p'), Fill(16, 's'), {}, {}, 2, 5, 2, 32};
  cases.push_back(m5);
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 20; ++trial) {
    Params p = RandomParams(rng, 0);
    // Replaces the memory drawn before with one below the minimum; at least one lane keeps the
    // upper bound from wrapping.
    p.memory = static_cast<std::uint32_t>(Uniform(rng, 0, 8 * p.lanes - 1));
    cases.push_back(p);
  }
  for (const auto& p : cases) ASSERT_EQ(ToHex(Ours(p)), ToHex(rfc9106::Derive(p))) << Describe(p);
}

// ---- PBKDF2 and HKDF ----------------------------------------------------------

TEST(KdfCrossCheck, Pbkdf2AgainstOpenSsl) {
  std::mt19937_64 rng(8018);
  for (int trial = 0; trial < 150; ++trial) {
    Bytes pw = RandomBytes(rng, Uniform(rng, 0, 150)), salt = RandomBytes(rng, Uniform(rng, 0, 70));
    int iter = static_cast<int>(Uniform(rng, 1, 40));
    // Up to 140 bytes need as many as five SHA-256 outputs of 32 bytes, the last one cut.
    int len = static_cast<int>(Uniform(rng, 1, 140));
    Bytes want(len, 0);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), static_cast<int>(pw.size()), salt.data(),
                                static_cast<int>(salt.size()), iter, EVP_sha256(), len, want.data()),
              1);
    ASSERT_EQ(ToHex(kdf::PBKDF2(pw, salt, iter, len).view()), ToHex(want)) << trial;
  }
}

// A null salt leaves the parameter out, while a pointer to an empty one passes it with length 0.
Bytes OpenSslHkdf(ByteView ikm, const Bytes* salt, ByteView info, std::size_t len) {
  EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
  // Gives empty inputs an address that is not null; with length 0 it is not read.
  static std::uint8_t dummy = 0;
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, v.empty() ? &dummy : const_cast<std::uint8_t*>(v.data()),
                                             v.size());
  };
  std::vector<OSSL_PARAM> params;
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0));
  params.push_back(octets(OSSL_KDF_PARAM_KEY, ikm));
  if (salt) params.push_back(octets(OSSL_KDF_PARAM_SALT, *salt));
  params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  // The end marker is required: OpenSSL gets no element count and reads up to it.
  params.push_back(OSSL_PARAM_construct_end());
  Bytes out(len, 0);
  // EXPECT does not return, so the context and the algorithm are freed after a failure too.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), len, params.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(k);
  return out;
}

TEST(KdfCrossCheck, HkdfAgainstOpenSsl) {
  std::mt19937_64 rng(5869);
  for (int trial = 0; trial < 150; ++trial) {
    Bytes ikm = RandomBytes(rng, Uniform(rng, 1, 100)), info = RandomBytes(rng, Uniform(rng, 0, 100));
    Bytes salt = RandomBytes(rng, Uniform(rng, 0, 100));
    bool withSalt = trial % 3 != 0;
    // 8160 = 255 * 32 is the most that HKDF with SHA-256 can give; the last ten trials draw from
    // that range.
    std::size_t len = Uniform(rng, 1, trial < 140 ? 200 : 8160);
    platform::Secret ours = kdf::HKDF(ikm, withSalt ? std::optional<ByteView>(salt) : std::nullopt, info,
                                      static_cast<long long>(len));
    ASSERT_EQ(ToHex(ours.view()), ToHex(OpenSslHkdf(ikm, withSalt ? &salt : nullptr, info, len))) << trial;
  }
}

// One extract, many expands: every key from a reused Hkdf must equal a fresh
// derivation, whatever lengths and infos came before it.
TEST(KdfCrossCheck, HkdfReusedAgainstOpenSsl) {
  std::mt19937_64 rng(5870);
  for (int round = 0; round < 6; ++round) {
    Bytes ikm = RandomBytes(rng, Uniform(rng, 1, 100)), salt = RandomBytes(rng, Uniform(rng, 0, 100));
    bool withSalt = round % 2 != 0;
    // Built once per round, so its 40 expansions share one extracted key.
    kdf::Hkdf h(ikm, withSalt ? std::optional<ByteView>(salt) : std::nullopt);
    for (int trial = 0; trial < 40; ++trial) {
      Bytes info = RandomBytes(rng, Uniform(rng, 0, 100));
      // Every tenth length may reach 1000, so that short keys also follow long ones.
      std::size_t len = Uniform(rng, 1, trial % 10 == 9 ? 1000 : 64);
      platform::Secret ours = h.Expand(info, static_cast<long long>(len));
      ASSERT_EQ(ToHex(ours.view()), ToHex(OpenSslHkdf(ikm, withSalt ? &salt : nullptr, info, len))) << round << "/" << trial;
    }
  }
}

}  // namespace

#endif  // STROVO_CROSSCHECK
