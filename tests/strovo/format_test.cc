/*
 * Checks two helpers with tables of input and expected result: the text formatter behind the
 * program's output lines, and the test that decides whether an entry name stays below the target
 * folder. Both are called directly, without a container or a started process.
 */
#include <gtest/gtest.h>

#include "common/format.h"
#include "strovo/cmd_util.h"
#include "strovo/commands.h"

namespace {

using strovo::Format;

// "äöü.txt" has 7 code points in 10 bytes and so gets three spaces at width 10. A missing argument
// prints as nothing, and an unknown conversion stays in the text without using up an argument.
TEST(Format, WidthsCountCodePointsAndNeverCut) {
  struct {
    std::string got, want;
  } cases[] = {
      {Format("+ %-10s|", {"abc"}), "+ abc       |"},
      {Format("+ %-10s|", {"\u00e4\u00f6\u00fc.txt"}), "+ \u00e4\u00f6\u00fc.txt   |"},
      {Format("%-3s|", {"\u2014\u2026"}), "\u2014\u2026 |"},
      {Format("%-3s|", {"abcdef"}), "abcdef|"},
      {Format("%5s|", {"\u00e4"}), "    \u00e4|"},
      {Format("%10d|", {1234}), "      1234|"},
      {Format("%10d|", {-5}), "        -5|"},
      {Format("%3d|", {1234567}), "1234567|"},
      {Format("%d von %d", {2u, 10u}), "2 von 10"},
      {Format("%d", {std::int64_t{1} << 40}), "1099511627776"},
      {Format("%.1f MB", {1572864.0 / 1048576.0}), "1.5 MB"},
      {Format("%.1f MB", {0.0}), "0.0 MB"},
      {Format("%.1f", {0.05}), "0.1"},
      {Format("100%% %s", {"x"}), "100% x"},
      {Format("%s and %s", {"one"}), "one and "},
      {Format("%q %s", {"x"}), "%q x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Backslashes separate components as slashes do, and a colon anywhere refuses the name. Only a
// whole ".." component is refused, so "a/..b" passes.
TEST(SicherRelativ, RefusesEverythingThatLeavesTheTarget) {
  struct {
    const char* name;
    bool safe;
  } cases[] = {
      {"", false},          {"../x", false},        {"a/../../x", false}, {"a\\..\\..\\x", false},
      {"x/..", false},      {"..", false},          {"/etc/x", false},    {"C:x", false},
      {"C:\\x", false},     {"\\\\server\\s\\x", false}, {"\\x", false}, {"a/b:c", false},
      {"a/./b.txt", true},  {"a/..b", true},        {"..b/c", true},      {".hidden", true},
      {"a/b/c.txt", true},  {".", true},            {"\u00e4/\u00f6.txt", true},
  };
  for (const auto& c : cases) EXPECT_EQ(strovo::sicherRelativ(c.name), c.safe) << c.name;
  // Needs an explicit length, as the table's C strings would end at the NUL. The first component
  // is "..\0", not "..".
  EXPECT_FALSE(strovo::sicherRelativ(std::string_view("..\0/x", 5)));
}

}  // namespace
