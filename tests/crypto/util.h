// Helpers shared by the primitive tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/result.h"
#include "crypto/argon2.h"

namespace testutil {

using strovo::Bytes;
using strovo::ByteView;

inline Bytes Hex(std::string_view h) {
  Bytes out;
  auto nib = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::string digits;
  for (char c : h)
    if (c != ' ' && c != '\n') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(digits[i]) << 4 | nib(digits[i + 1])));
  return out;
}

inline std::string ToHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline Bytes Fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Bytes 0, 1, 2, ... n-1 (mod 256) offset by start.
inline Bytes Seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n, 0);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n, 0);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

inline std::size_t Uniform(std::mt19937_64& rng, std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
}

inline ByteView View(std::string_view s) { return strovo::AsBytes(s); }

// Runs body once with every Argon2 compression this processor can run
// (the portable one always, AVX2 where the processor has it), then goes
// back to the default choice.
template <class Body>
void ForEachArgon2Engine(Body body) {
  for (auto e : {argon2::Engine::kPortable, argon2::Engine::kAvx2}) {
    if (!argon2::UseEngine(e)) {
      std::printf("(this processor has no AVX2: the AVX2 compression is not run)\n");
      continue;
    }
    SCOPED_TRACE(e == argon2::Engine::kAvx2 ? "AVX2 compression" : "portable compression");
    body();
  }
  if (!argon2::UseEngine(argon2::Engine::kAvx2)) argon2::UseEngine(argon2::Engine::kPortable);
}

}  // namespace testutil
