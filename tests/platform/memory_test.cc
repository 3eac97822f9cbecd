// Prefault backs a region's pages without changing a byte of it: written
// pages keep their content, over whole pages and over a range that starts
// and ends inside pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

namespace {

TEST(LargeMemory, PrefaultKeepsTheBytes) {
  constexpr std::size_t kBytes = std::size_t{3} << 20;  // beyond one huge page
  auto m = platform::LargeMemory::Allocate(kBytes);
  ASSERT_TRUE(m.ok()) << m.error().message();
  auto* p = static_cast<std::uint8_t*>(m->data());
  // Every 4th page written before, so that the call meets both kinds.
  for (std::size_t off = 0; off < kBytes; off += 4 * 4096) std::memset(p + off, 0xA5, 4096);
  struct Range {
    std::size_t from, len;
  };
  for (const Range r : {Range{0, kBytes}, Range{100, 4096 * 5 + 17}, Range{kBytes - 5000, 5000}}) {
    platform::Prefault(p + r.from, r.len);
    for (std::size_t off = 0; off < kBytes; off += 4 * 4096)
      ASSERT_TRUE(p[off] == 0xA5 && p[off + 4095] == 0xA5) << "page at " << off << " after range " << r.from;
  }
  // The pages not written before are writable after the call.
  std::memset(p + 4096, 0x5A, kBytes - 4096 * 2);
  EXPECT_EQ(p[kBytes - 4097], 0x5A);
}

}  // namespace
