// Large working memory taken straight from the operating system: one
// page-aligned region per request, returned to the system on destruction.
// Used for the key derivation's block memory, which is too large for the
// ordinary heap to serve well (and whose failure must be an error result,
// never an abort).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace platform {

class LargeMemory {
 public:
  LargeMemory() = default;
  LargeMemory(LargeMemory&& o) noexcept : p_(o.p_), size_(o.size_), base_(o.base_), mapped_(o.mapped_) {
    o.p_ = nullptr;
    o.base_ = nullptr;
    o.size_ = o.mapped_ = 0;
  }
  LargeMemory& operator=(LargeMemory&& o) noexcept;
  LargeMemory(const LargeMemory&) = delete;
  LargeMemory& operator=(const LargeMemory&) = delete;
  // Wipes the bytes and returns the pages to the system: what the key
  // derivation leaves in them comes from the password, and the system
  // clears freed pages only when it hands them out again.
  ~LargeMemory();

  // bytes read- and writable bytes, aligned to at least 4096 bytes. Their
  // content is unspecified (callers write before they read). Refuses, before
  // touching anything, a request that the machine cannot currently hold, and
  // reports every failure of the system as an error.
  static strovo::Result<LargeMemory> Allocate(std::size_t bytes);

  void* data() const { return p_; }
  std::size_t size() const { return size_; }

 private:
  void release() noexcept;
  // Gives pages taken by Allocate back to the system.
  static void unmap(void* base, std::size_t mapped) noexcept;
  void* p_ = nullptr;
  std::size_t size_ = 0;
  void* base_ = nullptr;     // what the system handed out
  std::size_t mapped_ = 0;   // and its length
};

// Asks the system to back [p, p + len) of a LargeMemory region with memory
// now, in one call, rather than one page fault at a time on first write;
// the bytes stay as they are. A hint only: where the system has no such call
// (or refuses), the pages come on first write as before.
void Prefault(void* p, std::size_t len) noexcept;

// The most memory a process here may ever use, in bytes: the physical memory,
// lowered to the limit of the process's control group where there is one.
// 0 when unknown.
std::uint64_t MemoryLimit();

}  // namespace platform
