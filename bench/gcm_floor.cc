// The floor under extract and add that the processor sets: AES-256-GCM of
// MIB chunks of 1 MiB on one thread, through the same platform AEAD as the
// container, with nothing read or written. bench/whole.sh times the whole
// process next to cp; a ratio above a row's target there means that the
// row cannot meet it on this machine while one thread does the crypto.
//
//   bench_gcm_floor open|seal MIB
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypto.h"

int main(int argc, char** argv) {
  const bool open = argc == 3 && std::strcmp(argv[1], "open") == 0;
  const bool seal = argc == 3 && std::strcmp(argv[1], "seal") == 0;
  const long mib = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
  if ((!open && !seal) || mib < 1) {
    std::fprintf(stderr, "usage: %s open|seal MIB\n", argv[0]);
    return 2;
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  constexpr std::size_t kTag = platform::AesGcm::kTagSize;
  std::uint8_t key[platform::AesGcm::kKeySize];
  std::uint8_t nonce[platform::AesGcm::kNonceSize];
  std::uint8_t aad[24] = {};
  if (!platform::RandomFill(key, sizeof key) || !platform::RandomFill(nonce, sizeof nonce)) {
    std::fprintf(stderr, "%s: no random bytes\n", argv[0]);
    return 1;
  }
  auto gcm = platform::AesGcm::New(strovo::ByteView(key, sizeof key));
  if (!gcm) {
    std::fprintf(stderr, "%s: %s\n", argv[0], gcm.error().message().c_str());
    return 1;
  }
  auto sealed = std::make_unique<std::uint8_t[]>(kChunk + kTag);
  auto plain = std::make_unique<std::uint8_t[]>(kChunk);
  if (!platform::RandomFill(plain.get(), kChunk)) return 1;
  const strovo::ByteView n(nonce, sizeof nonce), a(aad, sizeof aad);
  if (!gcm->Seal(n, strovo::ByteView(plain.get(), kChunk), a, sealed.get())) return 1;
  // One key, nonce and chunk over and over: the work per byte is that of
  // any chunk, and every open must authenticate.
  for (long i = 0; i < mib; ++i) {
    const bool ok = open ? gcm->Open(n, strovo::ByteView(sealed.get(), kChunk + kTag), a, plain.get())
                         : static_cast<bool>(gcm->Seal(n, strovo::ByteView(plain.get(), kChunk), a, sealed.get()));
    if (!ok) {
      std::fprintf(stderr, "%s: %s failed\n", argv[0], argv[1]);
      return 1;
    }
  }
  return 0;
}
