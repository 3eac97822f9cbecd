// Entry names that no file system holds, names that would steer a
// terminal, and links in the target folder: through add, list, extract,
// unpack and pack with the real program.
#ifndef _WIN32
#include <unistd.h>

#include "cli.h"

namespace clitest {
namespace {

// Pads by code points, not bytes: continuation bytes (10xxxxxx) are not counted, so an umlaut
// takes one column. "a.txt" at width 40 gets 35 spaces. A name already as wide as the column comes
// back whole, which also keeps the unsigned subtraction from wrapping.
std::string pad(const std::string& s, std::size_t width) {
  std::size_t cps = 0;
  for (unsigned char c : s) cps += (c & 0xC0) != 0x80;
  return cps >= width ? s : s + std::string(width - cps, ' ');
}
// Right-aligns in ten columns, so 6 becomes nine spaces and the digit. Numbers of ten or more
// digits are returned as they are.
std::string num(long long v) {
  std::string s = std::to_string(v);
  return s.size() >= 10 ? s : std::string(10 - s.size(), ' ') + s;
}
// The stdout line for one entry that was stored or written. The tests pass width 40 for add and
// extract and 50 for unpack, and the size counts bytes.
std::string line(char mark, const std::string& name, std::size_t width, long long size) {
  return std::string(1, mark) + " " + pad(name, width) + " " + num(size) + " Byte\n";
}
// The stderr line for one refused entry. The caller passes the name already escaped, since the raw
// one must not reach the terminal.
std::string skip(const std::string& why, const std::string& shown) {
  return "\u00fcbersprungen (" + why + "): " + shown + "\n";
}

using SkipTest = CliTest;

// A container from elsewhere with every kind of name in it.
TEST_F(SkipTest, CraftedNamesAreListedEscapedAndSkippedOnTheWayOut) {
  const std::string escape = "a\x1b]0;besessen\x07\x1b[2J.txt";
  const std::string escapeShown = "a\\x1B]0;besessen\\x07\\x1B[2J.txt";
  // The explicit length keeps the NUL and what follows it; built from the bare literal, the string
  // would end after "nul".
  const std::string nul("nul\0.txt", 8);
  const std::string c1 = "c1\u009b" "31m.txt";
  // One byte over the limit of 255 that the skip message names.
  const std::string tooLong(256, 'l');
  struct Entry {
    std::string name, shown;
    // The skip reason of extract and of unpack; empty: written.
    std::string extractWhy, unpackWhy;
  };
  // The two reasons differ because extract judges just the last path component and unpack the
  // whole path. "dir/sub\t/x.txt" is thus written by extract as x.txt, while unpack refuses it for
  // the tab in its folder.
  const std::vector<Entry> entries = {
      {"erst.txt", "erst.txt", "", ""},
      {escape, escapeShown, "Steuerzeichen im Namen", "Steuerzeichen im Namen"},
      {".", ".", "reservierter Name", "leerer Name"},
      {"", "", "leerer Name", "unsicherer Pfad"},
      {nul, "nul\\x00.txt", "Steuerzeichen im Namen", "unsicherer Pfad"},
      {"zeile\n.txt", "zeile\\x0A.txt", "Steuerzeichen im Namen", "Steuerzeichen im Namen"},
      {c1, "c1\\u009B31m.txt", "Steuerzeichen im Namen", "Steuerzeichen im Namen"},
      {tooLong, tooLong, "l\u00e4nger als 255 Byte", "l\u00e4nger als 255 Byte"},
      {"ok/" + tooLong + "/x", "ok/" + tooLong + "/x", "", "l\u00e4nger als 255 Byte"},
      {"dir/sub\t/x.txt", "dir/sub\\x09/x.txt", "", "Steuerzeichen im Namen"},
      {"dann.txt", "dann.txt", "", ""},
  };
  auto c = vault::Create(path("c.strovo"), "pw-1234567", Cheap());
  ASSERT_TRUE(c.ok());
  std::vector<vault::Entry> added;
  // The returned entries are kept in the same order as the table, because the expected list output
  // needs their IDs.
  for (const auto& e : entries) added.push_back(add(*c->vault, e.name, "inhalt"));
  c->vault.reset();

  std::string list;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // One row is the first eight characters of the ID, the size (6 for "inhalt") and the escaped
    // name. Listing leaves out no entry, not even those that cannot be written.
    list += added[i].ID.substr(0, 8) + "  " + num(6) + "  " + entries[i].shown + "\n";
  }
  EXPECT_EQ(run({"list", "c.strovo", "pw-1234567"}), (Outcome{list, "", 0}));

  std::string out, err;
  int skipped = 0;
  for (const auto& e : entries) {
    if (e.extractWhy.empty()) {
      // Extract drops the folders. Without a slash rfind gives npos, and npos + 1 wraps to 0, so
      // the whole name is kept.
      out += line('>', e.name.substr(e.name.rfind('/') + 1), 40, 6);
    } else {
      err += skip(e.extractWhy, e.shown);
      ++skipped;
    }
  }
  err += "Fehler: " + std::to_string(skipped) + " Eintr\u00e4ge \u00fcbersprungen\n";
  // Four entries are written and seven skipped. The status is 1 even though files were written, so
  // a caller notices the partial result.
  EXPECT_EQ(run({"extract", "c.strovo", "pw-1234567", "ex"}), (Outcome{out, err, 1}));
  EXPECT_EQ(Tree(path("ex")), (std::map<std::string, std::string>{
                                  {"erst.txt", "inhalt"}, {"x", "inhalt"}, {"x.txt", "inhalt"}, {"dann.txt", "inhalt"}}));

  out.clear();
  err.clear();
  skipped = 0;
  for (const auto& e : entries) {
    if (e.unpackWhy.empty()) {
      // Unpack prints and recreates the whole path. Two entries are written and nine skipped here.
      out += line('>', e.name, 50, 6);
    } else {
      err += skip(e.unpackWhy, e.shown);
      ++skipped;
    }
  }
  err += "Fehler: " + std::to_string(skipped) + " Eintr\u00e4ge \u00fcbersprungen\n";
  EXPECT_EQ(run({"unpack", "c.strovo", "pw-1234567", "un"}), (Outcome{out, err, 1}));
  EXPECT_EQ(Tree(path("un")), (std::map<std::string, std::string>{{"erst.txt", "inhalt"}, {"dann.txt", "inhalt"}}));
}

TEST_F(SkipTest, OneSkipIsCountedInTheSingular) {
  // Extract writes ".." under the replacement name "_", so it does not count as a skip. That
  // leaves the escape character as the single refusal and brings out the singular "1 Eintrag".
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "a"}, {"..", "x"}, {"b\x1b.txt", "b"}});
  EXPECT_EQ(run({"extract", "c.strovo", "pw-1234567", "ex"}),
            (Outcome{line('>', "a.txt", 40, 1) + line('>', "_", 40, 1),
                     skip("Steuerzeichen im Namen", "b\\x1B.txt") + "Fehler: 1 Eintrag \u00fcbersprungen\n", 1}));
}

TEST_F(SkipTest, AddAndPackRefuseNamesThatCannotBeStored) {
  makeContainer("c.strovo", "pw-1234567");
  WriteFile(path("gut.txt"), "gut");
  // The files with control characters really exist on disk, so the refusals below come from the
  // name and not from a missing file.
  WriteFile(path("neue\nzeile.txt"), "x");
  WriteFile(path("titel\x1b]0;x\x07"), "x");
  // The valid file comes first and is stored before the second name is refused. The run fails as a
  // whole, yet gut.txt stays in the container, as the check of its contents below confirms.
  EXPECT_EQ(run({"add", "c.strovo", "pw-1234567", "gut.txt", "neue\nzeile.txt"}),
            (Outcome{line('+', "gut.txt", 40, 3),
                     "Fehler: \u201eneue\\x0Azeile.txt\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen\n", 1}));
  EXPECT_EQ(run({"add", "c.strovo", "pw-1234567", "titel\x1b]0;x\x07"}),
            (Outcome{"", "Fehler: \u201etitel\\x1B]0;x\\x07\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen\n", 1}));
  auto v = open("c.strovo", "pw-1234567");
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), (std::vector<std::pair<std::string, std::string>>{{"gut.txt", "gut"}}));
  v.reset();

  WriteFile(path("q/a.txt"), "a");
  // 0x7F (DEL) counts as a control character too, although it lies above the printable ASCII
  // range. The error gives the path relative to the packed folder.
  WriteFile(path("q/sub/b\x7f.txt"), "b");
  // pack finds such a name while it plans: nothing is written.
  Outcome o = run({"pack", "q", "p.strovo", "pw"});
  EXPECT_EQ(o, (Outcome{"", "Fehler: \u201esub/b\\x7F.txt\u201c ist kein g\u00fcltiger Dateiname: Steuerzeichen im Namen\n", 1}));
  EXPECT_FALSE(fs::exists(path("p.strovo")));
}

// Links that already lie in the target folder lead nowhere: the entry is
// skipped, nothing outside changes, the rest is written.
TEST_F(SkipTest, LinksInTheTargetAreNeverWrittenThrough) {
  makeContainer("c.strovo", "pw-1234567",
                {{"gut.txt", "gut"}, {"ordner/x.txt", "b\u00f6se"}, {"datei.txt", "b\u00f6se"}, {"tief/a/b.txt", "tief"}});
  WriteFile(path("draussen/opfer.txt"), "bleibt");
  // Both targets get the same three traps: a linked folder, a linked file, and a linked folder one
  // level further down.
  for (const char* target : {"un", "ex"}) {
    fs::create_directories(path(target));
    fs::create_directory_symlink(path("draussen"), path(std::string(target) + "/ordner"));
    fs::create_symlink(path("draussen/opfer.txt"), path(std::string(target) + "/datei.txt"));
    fs::create_directories(path(std::string(target) + "/tief"));
    // A relative link is resolved from the folder that holds it: from un/tief, "../../draussen"
    // leads to the draussen folder next to un.
    fs::create_directory_symlink("../../draussen", path(std::string(target) + "/tief/a"));
  }
  const std::string link = "symbolischer Link im Zielpfad";
  EXPECT_EQ(run({"unpack", "c.strovo", "pw-1234567", "un"}),
            (Outcome{line('>', "gut.txt", 50, 3),
                     skip(link, "ordner/x.txt") + skip(link, "datei.txt") + skip(link, "tief/a/b.txt") +
                         "Fehler: 3 Eintr\u00e4ge \u00fcbersprungen\n",
                     1}));
  // Extract flattens paths, so "ordner" and "tief/a" are not used and x.txt and b.txt land
  // directly in ex. Only datei.txt meets a link. The size 5 is "böse" in UTF-8, where the ö takes
  // two bytes.
  EXPECT_EQ(run({"extract", "c.strovo", "pw-1234567", "ex"}),
            (Outcome{line('>', "gut.txt", 40, 3) + line('>', "x.txt", 40, 5) + line('>', "b.txt", 40, 4),
                     skip(link, "datei.txt") + "Fehler: 1 Eintrag \u00fcbersprungen\n", 1}));
  // An exact comparison of the tree catches a changed victim file as well as a new file created
  // through one of the folder links.
  EXPECT_EQ(Tree(path("draussen")), (std::map<std::string, std::string>{{"opfer.txt", "bleibt"}}));
  EXPECT_EQ(ReadFile(path("un/gut.txt")), "gut");
  // The link is left in place, neither followed nor replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(path("un/datei.txt")));

  // The target folder itself is the administrator's choice: a link there is
  // followed.
  fs::create_directories(path("echt"));
  fs::create_directory_symlink(path("echt"), path("ziel"));
  makeContainer("d.strovo", "pw-1234567", {{"a/b.txt", "b"}});
  EXPECT_EQ(run({"unpack", "d.strovo", "pw-1234567", "ziel"}), (Outcome{line('>', "a/b.txt", 50, 1), "", 0}));
  EXPECT_EQ(ReadFile(path("echt/a/b.txt")), "b");
}

}  // namespace
}  // namespace clitest
#endif  // _WIN32
