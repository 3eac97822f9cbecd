// Secret: the one holder of a password, key, derived key or recovery key,
// from the place it is made to the place it dies.
//
// Its bytes live in one buffer of its own, never in a small-string buffer
// inside the object, so that a move hands the buffer over and leaves no
// copy in the source. The buffer is wiped before it is freed: when the
// secret dies, when it is assigned over, and when it grows (a new buffer
// is taken, the bytes copied, the old one wiped and freed). Bytes dropped
// by clear() or a smaller resize() are wiped at once. It cannot be copied;
// readers take a view of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "platform/crypto.h"

namespace platform {

template <class Alloc = std::allocator<std::uint8_t>>
class BasicSecret {
 public:
  BasicSecret() = default;
  explicit BasicSecret(const Alloc& alloc) : alloc_(alloc) {}
  // Copies the bytes in; wiping the source stays the caller's task.
  explicit BasicSecret(std::string_view text, const Alloc& alloc = Alloc()) : alloc_(alloc) { append(text); }
  explicit BasicSecret(ByteView bytes, const Alloc& alloc = Alloc()) : alloc_(alloc) { append(bytes); }

  BasicSecret(BasicSecret&& o) noexcept : alloc_(o.alloc_), p_(o.p_), size_(o.size_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.size_ = o.cap_ = 0;
  }
  BasicSecret& operator=(BasicSecret&& o) noexcept {
    if (this != &o) {
      release();
      alloc_ = o.alloc_;
      p_ = std::exchange(o.p_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  BasicSecret(const BasicSecret&) = delete;
  BasicSecret& operator=(const BasicSecret&) = delete;
  ~BasicSecret() { release(); }

  std::uint8_t* data() { return p_; }
  const std::uint8_t* data() const { return p_; }
  char* chars() { return reinterpret_cast<char*>(p_); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }

  ByteView view() const { return {p_, size_}; }
  std::string_view str() const { return {reinterpret_cast<const char*>(p_), size_}; }

  // Makes room for n bytes in all, moving to a new buffer if needed.
  void reserve(std::size_t n) {
    if (n > cap_) regrow(n);
  }

  // New bytes are zeros; dropped bytes are wiped.
  void resize(std::size_t n) {
    if (n > size_) {
      reserve(n);
      std::memset(p_ + size_, 0, n - size_);
    } else if (n < size_) {
      SecureWipe(p_ + n, size_ - n);
    }
    size_ = n;
  }

  // Wipes the bytes and keeps the buffer for reuse.
  void clear() { resize(0); }

  void append(const void* data, std::size_t n) {
    if (n == 0) return;
    if (n > cap_ - size_) {
      std::size_t want = size_ + n;
      regrow(want > 2 * cap_ ? (want < kMinCapacity ? kMinCapacity : want) : 2 * cap_);
    }
    std::memcpy(p_ + size_, data, n);
    size_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(ByteView bytes) { append(bytes.data(), bytes.size()); }
  void push_back(char c) { append(&c, 1); }
  BasicSecret& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  BasicSecret& operator+=(char c) {
    push_back(c);
    return *this;
  }

 private:
  static constexpr std::size_t kMinCapacity = 32;

  void regrow(std::size_t cap) {
    std::uint8_t* fresh = alloc_.allocate(cap);
    if (size_ > 0) std::memcpy(fresh, p_, size_);
    std::uint8_t* old = p_;
    std::size_t oldCap = cap_;
    p_ = fresh;
    cap_ = cap;
    if (old) {
      SecureWipe(old, oldCap);
      alloc_.deallocate(old, oldCap);
    }
  }

  void release() noexcept {
    if (p_) {
      SecureWipe(p_, cap_);
      alloc_.deallocate(p_, cap_);
    }
    p_ = nullptr;
    size_ = cap_ = 0;
  }

  [[no_unique_address]] Alloc alloc_{};
  std::uint8_t* p_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

using Secret = BasicSecret<>;

}  // namespace platform
