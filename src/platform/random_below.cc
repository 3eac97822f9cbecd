// A uniform integer below a bound, on top of RandomFill; the same on every
// system.
#include "platform/crypto.h"

namespace platform {

Result<std::uint64_t> RandomBelow(std::uint64_t bound) {
  if (bound == 0) return strovo::Error("crypto/rand: bound must be at least 1");
  if (bound == 1) return std::uint64_t{0};
  // Largest multiple of bound that fits in 2^64; draws at or above it are
  // rejected so every residue is equally likely.
  const std::uint64_t limit = (UINT64_MAX / bound) * bound;
  for (;;) {
    std::uint8_t b[8];
    Status st = RandomFill(b, sizeof b);
    if (!st) return st.error();
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    if (v < limit) return v % bound;
  }
}

}  // namespace platform
