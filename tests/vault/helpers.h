// Shared fixtures of the engine's tests: a scratch folder, small Argon2
// parameters, in-memory sources and raw file surgery.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "vault/content.h"
#include "vault/vault.h"

namespace vault_test {

namespace fs = std::filesystem;
using strovo::Bytes;

// A fresh folder per test, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("strovo-vault-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!memDir_.empty()) fs::remove_all(memDir_, ec);
  }
  fs::path path(const std::string& name) const { return dir_ / name; }
  // A file in memory where there is such a file system (/dev/shm), else
  // beside the others: for tests that flush hundreds of times, which a
  // disk would make take minutes.
  fs::path memoryPath(const std::string& name) {
    if (!fs::is_directory("/dev/shm")) return path(name);
    if (memDir_.empty()) {
      memDir_ = fs::path("/dev/shm") / dir_.filename();
      fs::remove_all(memDir_);
      fs::create_directories(memDir_);
    }
    return memDir_ / name;
  }
  fs::path dir_;

 private:
  fs::path memDir_;
};


// Hands out `good` bytes, then fails.
class FailingSource : public vault::Source {
 public:
  explicit FailingSource(std::size_t good) : left_(good) {}
  strovo::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    if (left_ == 0) return strovo::Error("read: source broke");
    std::size_t n = std::min(len, left_);
    std::fill_n(buf, n, 'x');
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
};



inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Bytes(s.begin(), s.end());
}

inline void writeFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Overwrites bytes in place at off.
inline void patch(const fs::path& p, std::int64_t off, const Bytes& b) {
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(off);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void flipBit(const fs::path& p, std::int64_t off, int bit = 0) {
  Bytes all = readFile(p);
  all.at(off) ^= static_cast<std::uint8_t>(1u << bit);
  patch(p, off, Bytes(1, all[off]));
}

inline std::uint32_t be32(const Bytes& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         b[off + 3];
}
inline Bytes u32be(std::uint32_t v) {
  return Bytes{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace vault_test
