// A progress line on standard error for the tool's long commands, shown
// only when standard error is a terminal; otherwise nothing is written, so
// that scripts see exactly the specified output.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/format.h"  // HumanBytes
#include "vault/vault.h"

namespace strovo {

class Progress {
 public:
  // label: what is being done ("Prüfen"); total: bytes expected in all (0
  // when unknown).
  Progress(std::string label, std::int64_t total);
  ~Progress();  // clears the line
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void Add(std::int64_t bytes) { Set(done_ + bytes); }
  void Set(std::int64_t done);
  void SetTotal(std::int64_t total) { total_ = total; }
  // Clears the line, so that a result line can be printed; the next Set
  // draws it again.
  void Clear();
  // Clears the line; later calls show nothing.
  void End();
  bool shown() const { return on_; }

 private:
  void draw();

  std::string label_;
  std::int64_t total_ = 0, done_ = 0;
  bool on_ = false;
  std::size_t width_ = 0;  // code points of the line on screen
  std::chrono::steady_clock::time_point next_{};
};

// A source or a reader that reports the bytes passing through it.
class ProgressSource final : public vault::Source {
 public:
  ProgressSource(vault::Source& s, Progress& p) : s_(s), p_(p) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    auto n = s_.Read(buf, len);
    if (n.ok()) p_.Add(static_cast<std::int64_t>(*n));
    return n;
  }

 private:
  vault::Source& s_;
  Progress& p_;
};

class ProgressReader final : public vault::ChunkReader {
 public:
  ProgressReader(vault::ChunkReader& r, Progress& p) : r_(r), p_(p) {}
  Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    auto n = r_.Read(buf, len);
    if (n.ok()) p_.Add(static_cast<std::int64_t>(*n));
    return n;
  }
  Status SeekTo(std::int64_t pos) override { return r_.SeekTo(pos); }

 private:
  vault::ChunkReader& r_;
  Progress& p_;
};


}  // namespace strovo
