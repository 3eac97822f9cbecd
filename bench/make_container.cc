// Creates an empty container with chosen key-derivation parameters, which
// `strovo create` does not take: the whole-process benchmark times
// `strovo list` on a one-lane container next to `argon2 -p 1`.
//
//   bench_make_container FILE PASSWORD LANES [MEM_KIB [TIME]]
//                                            (defaults: 65536 KiB, time 3)
#include <cstdio>
#include <cstdlib>

#include "vault/vault.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE PASSWORD LANES [MEM_KIB [TIME]]\n", argv[0]);
    return 2;
  }
  vault::CreateOptions opts;
  const long lanes = std::strtol(argv[3], nullptr, 10);
  const long mem = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 65536;
  const long time = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 3;
  if (lanes < 1 || lanes > 255 || mem < 8 * lanes || time < 1) {
    std::fprintf(stderr, "%s: lanes 1..255, memory at least 8 KiB per lane, time at least 1\n", argv[0]);
    return 2;
  }
  opts.Lanes = static_cast<std::uint8_t>(lanes);
  opts.MemKiB = static_cast<std::uint32_t>(mem);
  opts.Time = static_cast<std::uint32_t>(time);
  auto c = vault::Create(argv[1], argv[2], opts);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", argv[0], c.error().message().c_str());
    return 1;
  }
  if (auto st = c->vault->Close(); !st) {
    std::fprintf(stderr, "%s: %s\n", argv[0], st.error().message().c_str());
    return 1;
  }
  return 0;
}
