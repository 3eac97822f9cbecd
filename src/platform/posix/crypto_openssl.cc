// Cryptographic services over OpenSSL's libcrypto.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "platform/crypto.h"

namespace platform {

using strovo::Error;

namespace {
Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + (code ? std::string(": ") + buf : std::string()));
}

// The algorithm objects are looked up once per process: OpenSSL 3 would
// otherwise search its providers on every new key, which costs more than
// the work on a small file. Both stay alive until the process ends.
const EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

// ---- AES-256-GCM ----------------------------------------------------------

struct AesGcm::Impl {
  // Each direction's key schedule is set up on its first use, so a key that
  // only ever decrypts (a reader) pays for one.
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  std::uint8_t key[kKeySize];
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    OPENSSL_cleanse(key, sizeof key);
  }
  EVP_CIPHER_CTX* context(bool encrypt) {
    EVP_CIPHER_CTX*& c = encrypt ? enc : dec;
    if (c) return c;
    EVP_CIPHER_CTX* n = EVP_CIPHER_CTX_new();
    if (!n) return nullptr;
    if (EVP_CipherInit_ex(n, Aes256Gcm(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(n);
      return nullptr;
    }
    return c = n;
  }
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::New(ByteView key) {
  if (key.size() != kKeySize) return Error("crypto/aes: invalid key size");
  if (!Aes256Gcm()) return OpenSslError("aes-gcm");
  auto impl = std::make_unique<Impl>();
  std::memcpy(impl->key, key.data(), kKeySize);
  return AesGcm(std::move(impl));
}

Status AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad, std::uint8_t* out) {
  if (nonce.size() != kNonceSize) return Error("crypto/aes: invalid nonce size");
  if (plaintext.size() > INT_MAX || aad.size() > INT_MAX) return Error("crypto/aes: message too large");
  EVP_CIPHER_CTX* c = impl_->context(true);
  if (!c) return OpenSslError("aes-gcm");
  int len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
    return OpenSslError("aes-gcm seal");
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return OpenSslError("aes-gcm seal");
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(c, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return OpenSslError("aes-gcm seal");
  if (EVP_EncryptFinal_ex(c, out + plaintext.size(), &len) != 1) return OpenSslError("aes-gcm seal");
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1)
    return OpenSslError("aes-gcm seal");
  return Status::Ok();
}

bool AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return false;
  if (sealed.size() > INT_MAX || aad.size() > INT_MAX) return false;
  std::size_t ctLen = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + ctLen, kTagSize);  // out may overlap sealed
  EVP_CIPHER_CTX* c = impl_->context(false);
  int len = 0;
  if (!c || EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    ERR_clear_error();
    return false;
  }
  bool ok = true;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    ok = false;
  if (ok && ctLen > 0 &&
      EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(ctLen)) != 1)
    ok = false;
  if (ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) ok = false;
  if (ok && EVP_DecryptFinal_ex(c, out + ctLen, &len) != 1) ok = false;
  if (!ok) {
    ERR_clear_error();
    if (ctLen > 0) OPENSSL_cleanse(out, ctLen);  // never hand out unauthenticated bytes
  }
  return ok;
}

// ---- HMAC-SHA256 ----------------------------------------------------------

// HMAC (RFC 2104) over libcrypto's SHA-256: the digest states after the
// inner and outer key blocks are kept, so a new message (Reset) and the
// outer hash start from a copy instead of from the key. This is several
// times cheaper per key than libcrypto's generic MAC objects, which matters
// with one HKDF per file.
struct HmacSha256::Impl {
  EVP_MD_CTX* inner = nullptr;  // after the key XOR ipad block
  EVP_MD_CTX* outer = nullptr;  // after the key XOR opad block
  EVP_MD_CTX* ctx = nullptr;    // the running inner hash
  ~Impl() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
    EVP_MD_CTX_free(ctx);
  }
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>()) {
  const EVP_MD* sha = Sha256();
  impl_->inner = EVP_MD_CTX_new();
  impl_->outer = EVP_MD_CTX_new();
  impl_->ctx = EVP_MD_CTX_new();
  if (!sha || !impl_->inner || !impl_->outer || !impl_->ctx) std::abort();  // nothing could work
  std::uint8_t block[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    unsigned int n = 0;
    if (EVP_Digest(key.data(), key.size(), block, &n, sha, nullptr) != 1) std::abort();
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlockSize];
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  if (EVP_DigestInit_ex(impl_->inner, sha, nullptr) != 1 || EVP_DigestUpdate(impl_->inner, pad, kBlockSize) != 1)
    std::abort();
  for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  if (EVP_DigestInit_ex(impl_->outer, sha, nullptr) != 1 || EVP_DigestUpdate(impl_->outer, pad, kBlockSize) != 1)
    std::abort();
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (EVP_MD_CTX_copy_ex(impl_->ctx, impl_->inner) != 1) std::abort();
}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::Update(ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

void HmacSha256::Final(std::uint8_t out[kSize]) {
  std::uint8_t ih[kSize];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, ih, &n);
  // The running context is spent; the outer hash runs in it.
  EVP_MD_CTX_copy_ex(impl_->ctx, impl_->outer);
  EVP_DigestUpdate(impl_->ctx, ih, kSize);
  EVP_DigestFinal_ex(impl_->ctx, out, &n);
  OPENSSL_cleanse(ih, sizeof ih);
}

void HmacSha256::Reset() {
  if (EVP_MD_CTX_copy_ex(impl_->ctx, impl_->inner) != 1) std::abort();
}

// ---- random, compare, wipe -------------------------------------------------

Status RandomFill(std::uint8_t* buf, std::size_t len) {
  while (len > 0) {
    int n = len > (1 << 20) ? (1 << 20) : static_cast<int>(len);
    if (RAND_bytes(buf, n) != 1) return OpenSslError("crypto/rand");
    buf += n;
    len -= static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureWipe(void* p, std::size_t len) {
  if (p && len) OPENSSL_cleanse(p, len);
}

}  // namespace platform
