// Cryptographic services over Windows CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/crypto.h"

namespace platform {

using strovo::Error;

namespace {

// NTSTATUS is signed and its top bit marks warnings and errors, so 0xC0000001 is negative and
// fails while success and informational codes pass.
bool Ok(NTSTATUS s) { return s >= 0; }

Error CngError(const char* what, NTSTATUS s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ": NTSTATUS 0x%08lx", static_cast<unsigned long>(s));
  return Error(std::string(what) + buf);
}

// Algorithm providers are costly to open and safe to share between threads;
// each is opened once per process and stays open until it ends.
struct Provider {
  BCRYPT_ALG_HANDLE h = nullptr;
  // The result of opening stays beside the handle: a failed open is remembered, not retried, and
  // AesGcm::New and the HmacSha256 constructor check it before they touch h.
  NTSTATUS status = 0;
};

const Provider& AesGcmProvider() {
  // A function-local static is initialised once even when several threads arrive together; the
  // later ones wait and then see the same handle and status.
  static const Provider p = [] {
    Provider r;
    r.status = BCryptOpenAlgorithmProvider(&r.h, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (Ok(r.status)) {
      // Keys take their chaining mode from the provider, so GCM has to be set before the first key
      // is generated. A failure here replaces the status and counts as a failed open.
      r.status = BCryptSetProperty(r.h, BCRYPT_CHAINING_MODE,
                                   reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                   sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    }
    return r;
  }();
  return p;
}

const Provider& HmacProvider() {
  static const Provider p = [] {
    Provider r;
    // Without the HMAC flag the provider would make plain SHA-256 hashes, and BCryptCreateHash
    // could not take the key as its secret.
    r.status = BCryptOpenAlgorithmProvider(&r.h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return r;
  }();
  return p;
}

// CNG wants non-null buffers even for empty input.
PUCHAR Ptr(const std::uint8_t* p) {
  // An empty view may carry a null pointer. Its length is zero, so the content of this byte does
  // not matter.
  static std::uint8_t dummy[1];
  return p ? const_cast<PUCHAR>(p) : dummy;
}

// The HMAC methods return nothing and have no way to report an error; carrying on would yield a
// wrong MAC, so the process ends here instead.
[[noreturn]] void Die(const char* what, NTSTATUS s) {
  char line[160];
  std::snprintf(line, sizeof line, "%s: NTSTATUS 0x%08lx\n", what, static_cast<unsigned long>(s));
  WriteText(stderr, line);
  std::abort();
}

}  // namespace

// ---- AES-256-GCM ----------------------------------------------------------

struct AesGcm::Impl {
  BCRYPT_KEY_HANDLE key = nullptr;
  ~Impl() {
    if (key) BCryptDestroyKey(key);
  }
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr can delete Impl only where the
// type is complete. After a move impl_ is null, so the source may only be destroyed or assigned
// to.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kKeySize) return Error("crypto/aes: invalid key size");
  const Provider& p = AesGcmProvider();
  if (!Ok(p.status)) return CngError("aes-gcm", p.status);
  auto impl = std::make_unique<Impl>();
  // With no buffer given for the key object, CNG allocates that memory itself and frees it in
  // BCryptDestroyKey.
  NTSTATUS s = BCryptGenerateSymmetricKey(p.h, &impl->key, nullptr, 0, Ptr(key.data()),
                                          static_cast<ULONG>(key.size()), 0);
  if (!Ok(s)) {
    // Impl's destructor destroys any non-null key, so whatever the failed call left here must not
    // reach it.
    impl->key = nullptr;
    return CngError("aes-gcm", s);
  }
  return AesGcm(std::move(impl));
}

// Writes the ciphertext, as long as the plaintext, and then the tag: out needs plaintext.size() +
// kTagSize bytes. As GCM demands, a nonce must not be used twice with the same key.
Status AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out) {
  if (nonce.size() != kNonceSize) return Error("crypto/aes: invalid nonce size");
  // The bound keeps the casts to ULONG below lossless.
  if (plaintext.size() > INT_MAX || aad.size() > INT_MAX) return Error("crypto/aes: message too large");
  // The same buffer for input and output is fine; a partial overlap is not.
  Bytes copy;
  const std::uint8_t* in = plaintext.data();
  // Two ranges overlap when each starts before the other ends. With 50 bytes of plaintext at
  // address 100, out at 116 is copied first (116 < 150 and 100 < 166), while out at 150 or exactly
  // at 100 is not.
  if (out != in && out < in + plaintext.size() && in < out + plaintext.size()) {
    copy.assign(plaintext.begin(), plaintext.end());
    in = copy.data();
  }
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Ptr(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : Ptr(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = out + plaintext.size();
  info.cbTag = kTagSize;
  ULONG written = 0;
  NTSTATUS s = BCryptEncrypt(impl_->key, Ptr(in), static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                             Ptr(out), static_cast<ULONG>(plaintext.size()), &written, 0);
  // The copy is plaintext, so it is wiped before the status is looked at, on failure as on
  // success.
  if (!copy.empty()) SecureWipe(copy.data(), copy.size());
  if (!Ok(s)) return CngError("aes-gcm seal", s);
  return Status::Ok();
}

// Wrong lengths, a wrong tag and a failure in CNG all give false, and the caller cannot tell them
// apart. Input of exactly kTagSize bytes is a sealed empty message: ctLen is 0 and only the tag
// and aad are checked.
bool AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return false;
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) return false;
  std::size_t ctLen = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + ctLen, kTagSize);  // out may overlap sealed
  Bytes copy;
  const std::uint8_t* in = sealed.data();
  if (out != in && out < in + ctLen && in < out + ctLen) {
    copy.assign(in, in + ctLen);
    in = copy.data();
  }
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = Ptr(nonce.data());
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : Ptr(aad.data());
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = tag;
  info.cbTag = kTagSize;
  ULONG written = 0;
  NTSTATUS s = BCryptDecrypt(impl_->key, Ptr(in), static_cast<ULONG>(ctLen), &info, nullptr, 0, Ptr(out),
                             static_cast<ULONG>(ctLen), &written, 0);
  if (!copy.empty()) SecureWipe(copy.data(), copy.size());
  if (!Ok(s)) {
    if (ctLen > 0) SecureWipe(out, ctLen);  // never hand out unauthenticated bytes
    return false;
  }
  return true;
}

// ---- HMAC-SHA256 ----------------------------------------------------------

// `keyed` holds the state right after the key was taken in; Reset copies it
// instead of processing the key again (PBKDF2 resets once per iteration).
struct HmacSha256::Impl {
  BCRYPT_HASH_HANDLE keyed = nullptr;
  // The working copy that Update feeds and Final finishes; keyed itself never takes in message
  // data.
  BCRYPT_HASH_HANDLE ctx = nullptr;
  ~Impl() {
    if (ctx) BCryptDestroyHash(ctx);
    if (keyed) BCryptDestroyHash(keyed);
  }
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>()) {
  const Provider& p = HmacProvider();
  if (!Ok(p.status)) Die("hmac-sha256", p.status);  // no HMAC in the system: nothing can work
  NTSTATUS s = BCryptCreateHash(p.h, &impl_->keyed, nullptr, 0, key.empty() ? nullptr : Ptr(key.data()),
                                static_cast<ULONG>(key.size()), 0);
  if (!Ok(s)) Die("hmac-sha256", s);
  Reset();
}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(ByteView data) {
  while (!data.empty()) {
    // BCryptHashData takes a 32-bit length, so 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB.
    ULONG n = data.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(data.size());
    NTSTATUS s = BCryptHashData(impl_->ctx, Ptr(data.data()), n, 0);
    if (!Ok(s)) Die("hmac-sha256", s);
    data = data.subspan(n);
  }
}

void HmacSha256::Final(std::uint8_t out[kSize]) {
  // A finished CNG hash takes no more data: call Reset before the next Update or Final.
  NTSTATUS s = BCryptFinishHash(impl_->ctx, out, kSize, 0);
  if (!Ok(s)) Die("hmac-sha256", s);
}

void HmacSha256::Reset() {
  if (impl_->ctx) BCryptDestroyHash(impl_->ctx);
  impl_->ctx = nullptr;
  NTSTATUS s = BCryptDuplicateHash(impl_->keyed, &impl_->ctx, nullptr, 0, 0);
  if (!Ok(s)) Die("hmac-sha256", s);
}

// ---- random, compare, wipe -------------------------------------------------

Status RandomFill(std::uint8_t* buf, std::size_t len) {
  // Requests are cut to 1 MiB. If a later piece fails, the earlier ones are already filled, so
  // after an error the buffer must not be used as random data.
  while (len > 0) {
    ULONG n = len > (1u << 20) ? (1u << 20) : static_cast<ULONG>(len);
    NTSTATUS s = BCryptGenRandom(nullptr, buf, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Ok(s)) return CngError("crypto/rand", s);
    buf += n;
    len -= n;
  }
  return Status::Ok();
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // There is no early exit: the differences are gathered over the full length, so the time does
  // not tell where the first one lies. Volatile keeps the compiler from cutting the loop short.
  // Only a difference in length returns at once.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

void SecureWipe(void* p, std::size_t len) {
  // Unlike memset, SecureZeroMemory is not dropped by the optimiser when the buffer is not read
  // again.
  if (p && len) SecureZeroMemory(p, len);
}

}  // namespace platform
