// End-to-end tests of pack and unpack.
// They start the program with POSIX calls; the Windows build runs its own
// end-to-end script under wine.
#ifndef _WIN32
#include <sys/stat.h>

#include <regex>
#include <tuple>

#include "cli.h"

namespace clitest {
namespace {

std::string pad(const std::string& s, std::size_t width) {
  std::size_t cps = 0;
  for (unsigned char c : s) cps += (c & 0xC0) != 0x80;
  return cps >= width ? s : s + std::string(width - cps, ' ');
}
std::string num(long long v) {
  std::string s = std::to_string(v);
  return s.size() >= 10 ? s : std::string(10 - s.size(), ' ') + s;
}
std::string packLine(const std::string& name, long long size) { return "+ " + pad(name, 50) + " " + num(size) + " Byte\n"; }
std::string unpackLine(const std::string& name, long long size) { return "> " + pad(name, 50) + " " + num(size) + " Byte\n"; }
std::string skipped(const std::string& name) { return "\u00fcbersprungen (unsicherer Pfad): " + name + "\n"; }

using Files = std::map<std::string, std::string>;

class PackTest : public CliTest {
 protected:
  // Runs pack and splits off the summary; returns the recovery key.
  std::string pack(const std::string& folder, const std::string& container, const std::string& lines,
                   const std::string& summary) {
    Outcome o = run({"pack", folder, container, "pack-passwort"});
    EXPECT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "");
    const std::regex tail(
        "\n(.*)\nRecovery-Key: ((?:[A-Z2-7]{4}-){7}[A-Z2-7]{4})\n"
        "Diesen Schl\u00fcssel getrennt aufbewahren \u2014 er \u00f6ffnet den Container ohne Passwort\\.\n$");
    std::smatch m;
    if (!std::regex_search(o.out, m, tail)) {
      ADD_FAILURE() << o.out;
      return {};
    }
    EXPECT_EQ(o.out.substr(0, static_cast<std::size_t>(m.position(0))), lines);
    EXPECT_EQ(m[1].str(), summary);
    return m[2].str();
  }
};

TEST_F(PackTest, NestedTreeRoundTrip) {
  const Files tree = {
      {"top.txt", "oben"},
      {"a/b/c.txt", "tief"},
      {"a/x.bin", std::string(70000, '\x01')},
      {"a/B.txt", "gross"},
      {"\u00fcmlaut/\u00e4.txt", "\u00e4\u00e4"},
      {"leer.txt", ""},
      {std::string(60, 'l'), "lang"},
  };
  for (const auto& [name, data] : tree) WriteFile(path("quelle/" + name), data);
  fs::create_directories(path("quelle/leerer/ordner"));

  // Byte order of names, folders entered where they sort.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"a/B.txt", "gross"},     {"a/b/c.txt", "tief"},
      {"a/x.bin", std::string(70000, '\x01')},
      {"leer.txt", ""},         {std::string(60, 'l'), "lang"},
      {"top.txt", "oben"},      {"\u00fcmlaut/\u00e4.txt", "\u00e4\u00e4"},
  };
  std::string lines, unlines;
  for (const auto& [name, data] : order) {
    lines += packLine(name, static_cast<long long>(data.size()));
    unlines += unpackLine(name, static_cast<long long>(data.size()));
  }
  std::string recovery = pack("quelle", "ziel.strovo", lines, "7 Dateien, 0.1 MB verschl\u00fcsselt in ziel.strovo");

  auto v = open("ziel.strovo", "pack-passwort");
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), order);
  v.reset();

  // Unpacking twice into the same folder overwrites the first output.
  EXPECT_EQ(run({"unpack", "ziel.strovo", recovery, "aus/tiefer"}), (Outcome{unlines, "", 0}));
  WriteFile(path("aus/tiefer/top.txt"), "ver\u00e4ndert und l\u00e4nger");
  WriteFile(path("aus/tiefer/fremd.txt"), "bleibt");
  EXPECT_EQ(run({"unpack", "ziel.strovo", "pack-passwort", "aus/tiefer"}), (Outcome{unlines, "", 0}));
  Files want = tree;
  want["fremd.txt"] = "bleibt";
  EXPECT_EQ(Tree(path("aus/tiefer")), want);
  EXPECT_FALSE(fs::exists(path("aus/tiefer/leerer")));
  EXPECT_EQ(fs::status(path("aus/tiefer/a/b")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Files of every size around the amounts that are read ahead together, a
// long run of tiny ones among them: each arrives whole and in its place,
// and a failure after many of them still leaves nothing behind.
TEST_F(PackTest, ManyFilesOfMixedSizesArriveWholeAndInOrder) {
  const std::size_t sizes[] = {0, 1, 700, 4096, 65535, 65536, 65537, 131071, 131072, 131073, 200000, 3000};
  std::vector<std::pair<std::string, std::string>> order;
  auto add = [&](const std::string& name, std::size_t size, std::size_t seed) {
    std::string data(size, '\0');
    for (std::size_t k = 0; k < size; ++k) data[k] = static_cast<char>((seed * 131 + k * 7) % 251);
    WriteFile(path("quelle/" + name), data);
    order.emplace_back(name, std::move(data));
  };
  char name[32];
  for (std::size_t i = 0; i < 60; ++i) {
    std::snprintf(name, sizeof name, "a/%03zu.bin", i);
    add(name, sizes[i % std::size(sizes)], i);
  }
  for (std::size_t i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "b/%03zu.txt", i);
    add(name, i % 17, 1000 + i);
  }
  add("c.bin", 1500000, 7);
  std::string lines;
  for (const auto& [n, data] : order) lines += packLine(n, static_cast<long long>(data.size()));
  pack("quelle", "ziel.strovo", lines, "361 Dateien, 5.2 MB verschl\u00fcsselt in ziel.strovo");
  auto v = open("ziel.strovo", "pack-passwort");
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), order);
  v.reset();

  fs::create_symlink("nirgends", path("quelle/d.link"));
  Outcome o = run({"pack", "quelle", "neu.strovo", "pw"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Fehler: ") && o.err.find("d.link") != std::string::npos) << o;
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"quelle/", "ziel.strovo"}));
}

TEST_F(PackTest, SummaryOfEmptyAndOneAndAHalfMegabytes) {
  fs::create_directories(path("leer"));
  pack("leer", "leer.strovo", "", "0 Dateien, 0.0 MB verschl\u00fcsselt in leer.strovo");
  EXPECT_EQ(run({"unpack", "leer.strovo", "pack-passwort", "aus"}), (Outcome{"", "", 0}));

  WriteFile(path("mb/eins"), std::string(1048576, 'e'));
  WriteFile(path("mb/halb"), std::string(524288, 'h'));
  pack("mb/", "mb.strovo", packLine("eins", 1048576) + packLine("halb", 524288),
       "2 Dateien, 1.5 MB verschl\u00fcsselt in mb.strovo");
}

TEST_F(PackTest, ContainerInsideThePackedFolderIsNotPackedIntoItself) {
  WriteFile(path("quelle/a.txt"), "a");
  WriteFile(path("quelle/z.txt"), "z");
  WriteFile(path("quelle/sub/alt.strovo"), "wird ersetzt");
#ifndef _WIN32
  // Other names of the same file are skipped too: the walk compares files,
  // not names. (The container is rewritten in place, so the hard link made
  // now names it.)
  fs::create_hard_link(path("quelle/sub/alt.strovo"), path("quelle/m-hart.bin"));
  fs::create_symlink("sub/alt.strovo", path("quelle/m-weich.bin"));
#endif
  // The old file at the container path is replaced by the new container and
  // skipped by the walk.
  pack("quelle", "quelle/sub/alt.strovo", packLine("a.txt", 1) + packLine("z.txt", 1),
       "2 Dateien, 0.0 MB verschl\u00fcsselt in quelle/sub/alt.strovo");
  EXPECT_EQ(run({"unpack", "quelle/sub/alt.strovo", "pack-passwort", "aus"}),
            (Outcome{unpackLine("a.txt", 1) + unpackLine("z.txt", 1), "", 0}));
}

TEST_F(PackTest, BadArguments) {
  WriteFile(path("datei.txt"), "x");
  WriteFile(path("quelle/a.txt"), "a");
  fs::create_directory(path("ordner.strovo"));

  EXPECT_EQ(run({"pack", "fehlt", "c.strovo", "pw"}),
            (Outcome{"", "Fehler: Abfragen der Dateiangaben fehlgeschlagen: fehlt (No such file or directory)\n", 1}));
  EXPECT_EQ(run({"pack", "datei.txt", "c.strovo", "pw"}), (Outcome{"", "Fehler: datei.txt ist kein Ordner\n", 1}));
  EXPECT_FALSE(fs::exists(path("c.strovo")));

  for (const char* target : {"ordner.strovo", "nicht/da/c.strovo"}) {
    Outcome o = run({"pack", "quelle", target, "pw"});
    EXPECT_EQ(o.status, 1) << target;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("Fehler: ") && std::count(o.err.begin(), o.err.end(), '\n') == 1) << o;
  }
  EXPECT_TRUE(fs::is_directory(path("ordner.strovo")));
  EXPECT_FALSE(fs::exists(path("nicht")));
}

// A pack that fails leaves no half container and prints no entry line; an
// existing container at the path stays as it was.
TEST_F(PackTest, FailureLeavesNoHalfContainerAndTheOldOneAsItWas) {
  makeContainer("alt.strovo", "alt-passwort", {{"alt.txt", "alt"}});
  const std::string old = ReadFile(path("alt.strovo"));
  WriteFile(path("quelle/1.txt"), "eins");
  WriteFile(path("quelle/2.txt"), std::string(1500000, '2'));
  ASSERT_EQ(mkfifo(path("quelle/3.pipe").c_str(), 0600), 0);  // would block a reader for ever
  WriteFile(path("quelle/4.txt"), "vier");
  for (const char* target : {"c.strovo", "alt.strovo"}) {
    SCOPED_TRACE(target);
    Outcome o = run({"pack", "quelle", target, "pw"});
    EXPECT_EQ(o, (Outcome{"", "Fehler: quelle/3.pipe ist keine regul\u00e4re Datei\n", 1}));
  }

  // A link whose target is gone fails on opening it, after the files
  // before it were added: still nothing is left of the new container.
  fs::remove(path("quelle/3.pipe"));
  fs::create_symlink("nirgends", path("quelle/3.link"));
  for (const char* target : {"d.strovo", "alt.strovo"}) {
    SCOPED_TRACE(target);
    Outcome o = run({"pack", "quelle", target, "pw"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("Fehler: ") && o.err.find("3.link") != std::string::npos) << o;
  }
  EXPECT_EQ(ReadFile(path("alt.strovo")), old);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"alt.strovo", "quelle/"}));

  // Packed at last onto the old container: replaced whole.
  fs::remove(path("quelle/3.link"));
  Outcome o = run({"pack", "quelle", "alt.strovo", "pw"});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_TRUE(o.out.starts_with(packLine("1.txt", 4) + packLine("2.txt", 1500000) + packLine("4.txt", 4))) << o;
  auto v = open("alt.strovo", "pw");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->List().size(), 3u);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"alt.strovo", "quelle/"}));
}

// More files than the index can hold: refused before anything is written.
TEST_F(PackTest, TooManyFilesForTheIndexAreRefusedFirst) {
  const std::string stem(240, 'n');
  for (int i = 0; i < 3200; ++i) WriteFile(path("viele/" + stem + std::to_string(i)), "");
  Outcome o = run({"pack", "viele", "c.strovo", "pw"});
  EXPECT_EQ(o, (Outcome{"",
                        "Fehler: 3200 Dateien passen nicht in den Index eines Containers (zu viele oder zu lange "
                        "Namen) \u2014 nichts geschrieben\n",
                        1}));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"viele/"}));
}

using UnpackTest = CliTest;
TEST_F(UnpackTest, UnsafeNamesAreSkippedDeletedOnesIgnored) {
  const std::string absolute = path("absolut.txt").string();
  // name, content, written (or else skipped)
  const std::vector<std::tuple<std::string, std::string, bool>> entries = {
      {"a/b.txt", "erst", true},     {"../x", "", false},          {"a/./b.txt", "dann", true},
      {"a/../../x", "", false},      {"a/..b", "punkte", true},    {"a\\..\\..\\x", "", false},
      {".hidden", "versteckt", true}, {"x/..", "", false},         {"/etc/x", "", false},
      {absolute, "", false},         {"C:x", "", false},           {"C:\\x", "", false},
      {"", "", false},               {"..", "", false},
  };
  auto c = vault::Create(path("c.strovo"), "pw-1234567", Cheap());
  ASSERT_TRUE(c.ok());
  std::string out, err;
  for (const auto& [name, data, written] : entries) {
    add(*c->vault, name, written ? data : "b\u00f6se");
    if (written) {
      out += unpackLine(name, static_cast<long long>(data.size()));
    } else {
      err += skipped(name);
    }
  }
  auto gone = add(*c->vault, "geloescht.txt", "weg");
  ASSERT_TRUE(c->vault->Delete(gone.ID).ok());
  c->vault.reset();

  // Whatever was skipped, the run says so in its status.
  err += "Fehler: 10 Eintr\u00e4ge \u00fcbersprungen\n";
  fs::create_directories(path("tief/ziel"));
  EXPECT_EQ(run({"unpack", "c.strovo", "pw-1234567", "tief/ziel"}), (Outcome{out, err, 1}));
  EXPECT_EQ(Tree(path("tief")),
            (Files{{"ziel/a/b.txt", "dann"}, {"ziel/a/..b", "punkte"}, {"ziel/.hidden", "versteckt"}}));
  EXPECT_FALSE(fs::exists(path("x")));
  EXPECT_FALSE(fs::exists(absolute));
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(UnpackTest, WrongSecretIsCountedAndTargetProblemsStop) {
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "a"}, {"d/b.txt", "b"}, {"c.txt", "c"}});
  EXPECT_EQ(run({"unpack", "c.strovo", "falsch", "aus"}),
            (Outcome{"", "Fehler: strovo: falsches Passwort oder Recovery-Key\n", 1}));
  EXPECT_EQ(failCount("c.strovo"), 1u);
  EXPECT_FALSE(fs::exists(path("aus")));

  // A file where the entry needs a folder.
  WriteFile(path("aus/d"), "im Weg");
  Outcome o = run({"unpack", "c.strovo", "pw-1234567", "aus"});
  EXPECT_EQ(o.out, unpackLine("a.txt", 1));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Fehler: ") && o.err.find("aus/d") != std::string::npos) << o;
  EXPECT_EQ(Tree(path("aus")), (Files{{"a.txt", "a"}, {"d", "im Weg"}}));
  EXPECT_EQ(failCount("c.strovo"), 0u);
}

}  // namespace
}  // namespace clitest

#endif  // _WIN32
