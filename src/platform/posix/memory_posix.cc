// Large memory over mmap. On Linux the region is aligned to 2 MiB and marked
// for transparent huge pages: fewer page faults when it is first written and
// far fewer TLB misses when it is read at random places afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/memory.h"

namespace platform {

using strovo::Error;

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#if defined(__linux__)
// "MemAvailable" plus "SwapFree" of /proc/meminfo in bytes, 0 when unknown.
std::uint64_t obtainableNow() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0, avail = 0, swap = 0;
  bool found = false;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") {
      avail = kib;
      found = true;
    } else if (key == "SwapFree:") {
      swap = kib;
    }
  }
  return found ? (avail + swap) * 1024 : 0;
}

// The control group's memory.max (cgroup v2) in bytes, 0 when none.
std::uint64_t cgroupLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string v;
  if (!(in >> v) || v == "max") return 0;
  try {
    return std::stoull(v);
  } catch (...) {
    return 0;
  }
}
#endif

}  // namespace

std::uint64_t MemoryLimit() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  std::uint64_t phys = (pages > 0 && pageSize > 0)
                           ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                           : 0;
#if defined(__linux__)
  std::uint64_t cg = cgroupLimit();
  if (cg != 0 && (phys == 0 || cg < phys)) phys = cg;
#endif
  return phys;
}

strovo::Result<LargeMemory> LargeMemory::Allocate(std::size_t bytes) {
  if (bytes == 0) return Error("memory: empty request");
  std::uint64_t limit = MemoryLimit();
  if (bytes > SIZE_MAX - kHugePage || (limit != 0 && bytes > limit))
    return Error("memory: " + std::to_string(bytes >> 20) + " MiB exceed this machine's memory");
#if defined(__linux__)
  std::uint64_t now = obtainableNow();
  if (now != 0 && bytes > now)
    return Error("memory: " + std::to_string(bytes >> 20) + " MiB requested, only " +
                 std::to_string(now >> 20) + " MiB available");
#endif
  // Room to move the start to the next 2 MiB boundary.
  std::size_t mapped = bytes >= kHugePage ? bytes + kHugePage : bytes;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return Error(std::string("memory: ") + std::strerror(errno));
  LargeMemory m;
  m.base_ = base;
  m.mapped_ = mapped;
  auto addr = reinterpret_cast<std::uintptr_t>(base);
  if (mapped != bytes) addr = (addr + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  m.p_ = reinterpret_cast<void*>(addr);
  m.size_ = bytes;
#if defined(MADV_HUGEPAGE)
  if (mapped != bytes) madvise(m.p_, bytes & ~(kHugePage - 1), MADV_HUGEPAGE);  // a hint only
#endif
  return m;
}

void Prefault(void* p, std::size_t len) noexcept {
#if defined(MADV_POPULATE_WRITE)
  // Page-aligned inside: the region's pages are its own alone.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto from = reinterpret_cast<std::uintptr_t>(p);
  auto to = from + len;
  if (page == 0 || page == static_cast<std::uintptr_t>(-1)) return;
  from &= ~(page - 1);
  to = (to + page - 1) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);  // Linux 5.14 and later
#else
  (void)p;
  (void)len;
#endif
}

void LargeMemory::unmap(void* base, std::size_t mapped) noexcept { munmap(base, mapped); }

}  // namespace platform
