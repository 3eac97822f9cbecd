// Large memory over VirtualAlloc. The commit either succeeds in full, charged
// against the system's commit limit, or fails with an error; pages are zero
// and backed on first use.
#include <windows.h>

#include <string>

#include "platform/memory.h"

namespace platform {

using strovo::Error;

std::uint64_t MemoryLimit() {
  MEMORYSTATUSEX st{};
  st.dwLength = sizeof st;
  if (!GlobalMemoryStatusEx(&st)) return 0;
  return st.ullTotalPhys;
}

strovo::Result<LargeMemory> LargeMemory::Allocate(std::size_t bytes) {
  if (bytes == 0) return Error("memory: empty request");
  std::uint64_t limit = MemoryLimit();
  if (limit != 0 && bytes > limit)
    return Error("memory: " + std::to_string(bytes >> 20) + " MiB exceed this machine's memory");
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr)
    return Error("memory: cannot commit " + std::to_string(bytes >> 20) + " MiB (error " +
                 std::to_string(GetLastError()) + ")");
  LargeMemory m;
  m.base_ = m.p_ = p;
  m.size_ = m.mapped_ = bytes;
  return m;
}

// Committed pages come on first write; Windows has no call that makes them
// present without touching them.
void Prefault(void*, std::size_t) noexcept {}

void LargeMemory::unmap(void* base, std::size_t) noexcept { VirtualFree(base, 0, MEM_RELEASE); }

}  // namespace platform
