// The parts of the primitives that are alike on every system; the
// primitives themselves are in posix/crypto_openssl.cc (libcrypto) and
// windows/crypto_cng.cc (CNG).
#include "platform/crypto.h"

namespace platform {

Result<Bytes> AesGcm::Seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out(plaintext.size() + kTagSize, 0);
  Status st = Seal(nonce, plaintext, aad, out.data());
  if (!st) return st.error();
  return out;
}

std::optional<Bytes> AesGcm::Open(ByteView nonce, ByteView sealed, ByteView aad) {
  if (sealed.size() < kTagSize) return std::nullopt;
  Bytes out(sealed.size() - kTagSize, 0);
  if (!Open(nonce, sealed, aad, out.data())) return std::nullopt;
  return out;
}

}  // namespace platform
