// Test content for the engine without a test framework: cheap key
// derivation, deterministic bytes, a source over a string, reading an
// entry back whole, and a medium with bad sectors. Shared by
// the engine's tests and the damage and crash trials.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "vault/vault.h"

namespace vault_test {

// Argon2 parameters that cost next to nothing, for containers made in tests.
inline vault::CreateOptions smallOpts() {
  vault::CreateOptions o;
  o.MemKiB = 64;
  o.Time = 1;
  o.Lanes = 1;
  return o;
}

// Deterministic test content of n bytes, different per seed.
inline std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Bytes of a string, handed out in pieces of at most `step` bytes.
class StringSource : public vault::Source {
 public:
  explicit StringSource(std::string data, std::size_t step = SIZE_MAX) : data_(std::move(data)), step_(step) {}
  strovo::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    std::size_t n = std::min({len, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// Reads an entry whole through Reader, in reads of `step` bytes.
inline strovo::Result<std::string> readAll(vault::Vault& v, std::string_view id, std::size_t step = 1 << 20) {
  auto o = v.Reader(id);
  if (!o) return o.error();
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    auto n = o->stream->Read(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    if (*n > step) return strovo::Error("read handed out more than asked");
    out.append(buf, 0, *n);
  }
  return out;
}

// Bad sectors of a dying stick: while it is in force, every read that
// touches the bytes [from, to) of any file fails with an input/output error,
// as the system reports one; writes go through.
class BadSectors : public platform::WritePlan {
 public:
  BadSectors(std::int64_t from, std::int64_t to) : from_(from), to_(to) { platform::SetWritePlan(this); }
  ~BadSectors() override { platform::SetWritePlan(nullptr); }
  BadSectors(const BadSectors&) = delete;
  BadSectors& operator=(const BadSectors&) = delete;
  bool ReadFails(std::int64_t off, std::size_t len) override {
    return off < to_ && off + static_cast<std::int64_t>(len) > from_;
  }
  std::size_t Write(std::int64_t, const std::uint8_t*, std::size_t len) override { return len; }

 private:
  std::int64_t from_, to_;
};

}  // namespace vault_test
