/*
 * Checks that a secret's bytes are overwritten with zeros when they are dropped: before a buffer
 * goes back to the heap, and in place when the content shrinks. The tests give the secret a
 * recording allocator, which fills fresh blocks with garbage and inspects each block at its
 * release, noting the result in a log that the test owns. In the table-driven test the secrets of
 * a case end inside its function, and only then is the log judged as a whole.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Remembers, for every buffer handed back, whether all its bytes were zero
// at that moment: it looks before it frees, never after.
struct FreeLog {
  int allocations = 0;
  std::vector<bool> wipedAtFree;
};

struct LoggingAlloc {
  using value_type = std::uint8_t;
  // Not owned. The log must outlive the secret, whose destructor still writes to it through this
  // pointer.
  FreeLog* log;
  explicit LoggingAlloc(FreeLog* l) : log(l) {}
  std::uint8_t* allocate(std::size_t n) {
    ++log->allocations;
    auto* p = std::allocator<std::uint8_t>().allocate(n);
    // Without the fill, a block that came zeroed could pass the check at release although nobody
    // had wiped its unused tail.
    std::fill(p, p + n, std::uint8_t{0xAA});  // garbage, as a fresh heap block may hold
    return p;
  }
  void deallocate(std::uint8_t* p, std::size_t n) {
    // All n bytes of the block count, not only those the secret had filled.
    log->wipedAtFree.push_back(std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; }));
    std::allocator<std::uint8_t>().deallocate(p, n);
  }
};

using TestSecret = platform::BasicSecret<LoggingAlloc>;

struct Case {
  const char* name;
  std::function<void(FreeLog&, std::string& survivor)> run;
  int wantFrees;  // buffers handed back, each of which must be wiped
};

TEST(SecretTest, EveryBufferIsWipedBeforeItIsFreed) {
  const std::string pin = "01011970";  // short: a std::string would keep it inline
  const std::string longer(100, 'k');
  const std::vector<Case> cases = {
      {"destroy",
       [&](FreeLog& log, std::string&) { TestSecret s(pin, LoggingAlloc(&log)); },
       1},
      {"grow by appending one byte at a time",
       [&](FreeLog& log, std::string& survivor) {
         TestSecret s{LoggingAlloc(&log)};
         for (char c : longer) s.push_back(c);
         survivor = std::string(s.str());
       },
       3},  // 32 -> 64 -> 128 bytes: two old buffers, then the last
      {"grow through reserve",
       [&](FreeLog& log, std::string& survivor) {
         TestSecret s(pin, LoggingAlloc(&log));
         s.reserve(1000);
         survivor = std::string(s.str());
       },
       2},
      {"grow through resize keeps the bytes and adds zeros",
       [&](FreeLog& log, std::string& survivor) {
         TestSecret s(pin, LoggingAlloc(&log));
         s.resize(40);
         survivor = std::string(s.str());
       },
       2},
      {"move construct hands the buffer over",
       [&](FreeLog& log, std::string& survivor) {
         // The same pointer before and after means that no byte was copied, and the single free
         // shows that the emptied source releases nothing.
         TestSecret a(pin, LoggingAlloc(&log));
         const std::uint8_t* buffer = a.data();
         TestSecret b(std::move(a));
         EXPECT_EQ(b.data(), buffer);
         EXPECT_EQ(a.data(), nullptr);  // NOLINT: moved-from state is specified
         EXPECT_TRUE(a.empty());
         EXPECT_EQ(a.capacity(), 0u);
         survivor = std::string(b.str());
       },
       1},
      {"move assign wipes the target's old secret",
       [&](FreeLog& log, std::string& survivor) {
         TestSecret a(pin, LoggingAlloc(&log));
         TestSecret b(longer, LoggingAlloc(&log));
         b = std::move(a);
         // Checked while both secrets still live: the 100 old bytes must be gone now, not at the
         // end of the scope. The second free is the buffer taken over from a.
         EXPECT_EQ(log.wipedAtFree.size(), 1u);  // b's old buffer, at once
         EXPECT_TRUE(a.empty());                 // NOLINT
         survivor = std::string(b.str());
       },
       2},
  };
  // Matched to the cases by index, so a new case needs its entry at the same place. The resize
  // case expects 8 pin bytes and 32 zeros, 40 in all; the first case leaves its survivor empty.
  const std::vector<std::string> wantSurvivor = {"", longer, pin, pin + std::string(32, '\0'), pin, pin};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    FreeLog log;
    std::string survivor;
    cases[i].run(log, survivor);
    EXPECT_EQ(survivor, wantSurvivor[i]);
    EXPECT_EQ(static_cast<int>(log.wipedAtFree.size()), cases[i].wantFrees);
    EXPECT_EQ(log.allocations, cases[i].wantFrees);  // nothing leaked
    for (std::size_t k = 0; k < log.wipedAtFree.size(); ++k) EXPECT_TRUE(log.wipedAtFree[k]) << "buffer " << k;
  }
}

TEST(SecretTest, DroppedBytesAreWipedInPlace) {
  FreeLog log;
  TestSecret s(std::string_view("geheim"), LoggingAlloc(&log));
  const std::uint8_t* p = s.data();
  s.resize(2);
  EXPECT_EQ(s.str(), "ge");
  EXPECT_TRUE(std::all_of(p + 2, p + 6, [](std::uint8_t b) { return b == 0; }));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);  // the buffer stays for reuse
  EXPECT_TRUE(std::all_of(p, p + 6, [](std::uint8_t b) { return b == 0; }));
  s += "neu";
  EXPECT_EQ(s.str(), "neu");
  EXPECT_EQ(log.allocations, 1);
}

TEST(SecretTest, ViewsShowTheBytes) {
  const std::uint8_t key[3] = {0x00, 0xFF, 0x10};
  platform::Secret s{strovo::ByteView(key, 3)};
  ASSERT_EQ(s.view().size(), 3u);
  EXPECT_TRUE(std::equal(s.view().begin(), s.view().end(), key));
  platform::Secret empty;
  EXPECT_TRUE(empty.str().empty());
  EXPECT_EQ(empty.view().size(), 0u);
}

}  // namespace
