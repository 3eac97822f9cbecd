// The names rule: what may be stored, what can be created on each system,
// and how names are shown on a terminal.
#include <gtest/gtest.h>

#include <string>

#include "common/names.h"

namespace {

using names::System;

// Both functions return an optional problem, and an empty one means that the name is accepted,
// hence the negated has_value(). The limit counts bytes and not letters: 85 * 3 = 255 passes, 86 *
// 3 = 258 does not.
TEST(Names, ElementsThatMayAndMayNotBeStored) {
  struct Case {
    std::string name;
    bool storable;
  };
  const Case cases[] = {
      {"a.txt", true},
      {"\u00dcbersicht 2024.pdf", true},
      {".hidden", true},
      {"...", true},
      {"a..b", true},
      {std::string(255, 'x'), true},
      // 85 three-byte letters: 255 bytes.
      {[] { std::string s; for (int i = 0; i < 85; ++i) s += "\u6587"; return s; }(), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'x'), false},
      // 86 three-byte letters: 86 code points, 258 bytes.
      {[] { std::string s; for (int i = 0; i < 86; ++i) s += "\u6587"; return s; }(), false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"\x1b]0;titel\x07", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1\u009b31m", false},
      // Invalid UTF-8 is no control character: stored as it comes.
      {"bad\xff", true},
  };
  for (const auto& c : cases) {
    // Printable keeps the escape sequences of the table from reaching the terminal when a case
    // fails.
    EXPECT_EQ(!names::ElementProblem(c.name).has_value(), c.storable) << names::Printable(c.name);
    // One flag serves both rules because no name in the table holds a "/".
    EXPECT_EQ(!names::CreatableProblem(c.name, System::kPosix).has_value(), c.storable) << names::Printable(c.name);
  }
}

TEST(Names, StoredNamesElementByElement) {
  EXPECT_FALSE(names::StoredNameProblem("a/b/c.txt"));
  // 511 bytes in all: the limit of 255 holds for each element, not for the whole path.
  EXPECT_FALSE(names::StoredNameProblem(std::string(255, 'a') + "/" + std::string(255, 'b')));
  // Doubled, leading and trailing slashes each leave an empty element, and one bad element is
  // enough to refuse the path, wherever it stands.
  const std::string bads[] = {"a//b", "a/./b", "a/../b", "/a", "a/", "a/b\n/c", std::string(256, 'a') + "/b"};
  for (const std::string& bad : bads) {
    EXPECT_TRUE(names::StoredNameProblem(bad)) << names::Printable(bad);
  }
}

TEST(Names, WindowsRule) {
  struct Case {
    const char* name;
    bool creatable;
  };
  // Device names match in either case and with any extension, even with a blank before the dot
  // ("AUX .txt"), and the superscript digits count as port numbers. A longer stem such as "COM10"
  // or "console" is free, and so is "com.txt", which has no digit.
  const Case cases[] = {
      {"a.txt", true},      {"CONFIG.SYS", true}, {"console", true}, {"COM10", true},  {"LPTX", true},
      {"nul-datei", true},  {"com.txt", true},    {".txt", true},    {"a b", true},    {"CON", false},
      {"con", false},       {"Con.txt", false},   {"NUL.tar.gz", false}, {"aux ", false}, {"AUX .txt", false},
      {"COM1", false},      {"com9.log", false},  {"LPT0", false},   {"COM\u00b9", false}, {"lpt\u00b3.x", false},
      {"CONIN$", false},    {"conout$.txt", false}, {"punkt.", false}, {"blank ", false}, {"a<b", false},
      {"a>b", false},       {"a:b", false},       {"a\"b", false},   {"a/b", false},   {"a\\b", false},
      {"a|b", false},       {"a?b", false},       {"a*b", false},    {"a\x01" "b", false}, {"..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!names::CreatableProblem(c.name, System::kWindows).has_value(), c.creatable) << c.name;
  }
  // The POSIX rule takes everything but "/" of these.
  EXPECT_FALSE(names::CreatableProblem("CON", System::kPosix));
  EXPECT_FALSE(names::CreatableProblem("a:b?", System::kPosix));
  EXPECT_FALSE(names::CreatableProblem("punkt.", System::kPosix));
  EXPECT_TRUE(names::CreatableProblem("a/b", System::kPosix));
}

TEST(Names, PrintableEscapesControlsAndBrokenBytesOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"\u00dcbersicht \u2014 \u6587.txt", "\u00dcbersicht \u2014 \u6587.txt"},
      {"back\\slash", "back\\slash"},
      {"\x1b[2J\x1b]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07"},
      {std::string("nul\0cut", 7), "nul\\x00cut"},
      {"zeile\r\n", "zeile\\x0D\\x0A"},
      {"del\x7f", "del\\x7F"},
      {"c1\u009b" "2J\u0085", "c1\\u009B2J\\u0085"},
      {"roh\x9b" "2J", "roh\\x9B2J"},
      {"kurz\xc3", "kurz\\xC3"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},  // an encoded surrogate is no text
  };
  for (const auto& c : cases) EXPECT_EQ(names::Printable(c.in), c.out);
}

TEST(Names, RefusalNamesTheEntryPrintably) {
  // The dereference needs a problem to be there, which the ESC byte ensures. The literal is split
  // because "b" would otherwise count as a hex digit of the escape.
  EXPECT_EQ(names::RefusalMessage("a\x1b" "b", *names::ElementProblem("a\x1b" "b")),
            "\u201ea\\x1Bb\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen");
}

// add, provision's content list and uploads store a file under its last
// element, whoever wrote the path: a Windows path, a POSIX one, a drive.
TEST(FinalElement, LastPartWithoutDrive) {
  // Both slashes separate, also when mixed, and a trailing one is dropped: "a/b/" gives "b". A
  // drive is a letter with a colon, so "1:x" stays whole, while "C:" leaves nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"x.txt", "x.txt"},    {"sub\\x.txt", "x.txt"},        {"a/b/c", "c"},   {"C:x.txt", "x.txt"},
      {"C:\\dir\\x", "x"}, {"a/b/", "b"},                    {"..", ".."},     {"", ""},
      {"C:", ""},            {"C:\\", ""},                     {"x/y\\z", "z"}, {"\\\\srv\\share\\f", "f"},
      {"C:\\Users\\A\\b.txt", "b.txt"}, {"Über sicht.txt", "Über sicht.txt"}, {"1:x", "1:x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(names::FinalElement(in), out) << in;
}

}  // namespace
