// What LargeMemory does alike on every system; taking and returning the
// pages is in posix/memory_posix.cc and windows/memory_windows.cc.
#include "platform/crypto.h"
#include "platform/memory.h"

namespace platform {

void LargeMemory::release() noexcept {
  if (p_ != nullptr) SecureWipe(p_, size_);
  if (base_ != nullptr) unmap(base_, mapped_);
  base_ = p_ = nullptr;
  size_ = mapped_ = 0;
}

LargeMemory& LargeMemory::operator=(LargeMemory&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    size_ = o.size_;
    base_ = o.base_;
    mapped_ = o.mapped_;
    o.p_ = o.base_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  return *this;
}

LargeMemory::~LargeMemory() { release(); }

}  // namespace platform
