// End-to-end tests: the built strovo program in a temporary folder, its
// standard output, standard error and exit status compared byte for byte.
// They start the program with POSIX calls; the Windows build runs its own
// end-to-end script under wine.
#ifndef _WIN32
#include <regex>

#include "cli.h"
#include "common/version.h"
#include "strovo/commands.h"

namespace clitest {
namespace {

// The tests compare this text whole with the program's standard output, so a changed space or line
// in the tool's usage has to be changed here too. Note that passwd and companykey, which the tests
// below run, have no line in it.
const std::string kUsage =
    "strovo \u2014 Trelk Vault Container-Werkzeug\n"
    "\n"
    "  strovo create  <datei.strovo> <passwort>      Container anlegen (+ Recovery-Key)\n"
    "  strovo add     <datei.strovo> <passwort> <datei...>\n"
    "  strovo list    <datei.strovo> <passwort>\n"
    "  strovo extract <datei.strovo> <passwort> <zielordner>\n"
    "  strovo info    <datei.strovo>                 UUID und Fehlversuche anzeigen\n"
    "\n"
    "  strovo pack    <ordner> <ziel.strovo> <passwort>\n"
    "                                                Ordner verschl\u00fcsseln (z.B. f\u00fcr die Cloud)\n"
    "  strovo unpack  <datei.strovo> <passwort> <zielordner>\n"
    "  strovo clone   <vorlage.strovo> <ziellaufwerk> [payload-ordner]\n"
    "                                                Denselben Inhalt auf einen weiteren Stick\n"
    "  strovo provision -drive E:\\ -label \"Stick 103\" -payload DIR [-password PW]\n"
    "                                                Stick einrichten, JSON ausgeben\n"
    "\n"
    "  strovo verify  <datei.strovo> <passwort>      Alle Dateien auf Besch\u00e4digung pr\u00fcfen\n"
    "  strovo compact <datei.strovo> <passwort>      Speicher gel\u00f6schter Dateien freigeben\n";

// These are complete standard error outputs, with the "Fehler: " prefix and the final newline,
// because an Outcome is compared byte for byte.
const std::string kNotContainer = "Fehler: strovo: keine g\u00fcltige Container-Datei\n";
const std::string kWrongSecret = "Fehler: strovo: falsches Passwort oder Recovery-Key\n";
const std::string kCorrupt = "Fehler: strovo: Daten besch\u00e4digt oder manipuliert\n";

// Left-aligned in width code points, as the tool's %-Ns.
std::string pad(const std::string& s, std::size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. "ü.txt" has 6 bytes but 5
  // code points, so width 40 adds 35 spaces; counting bytes would give one too few.
  std::size_t cps = 0;
  for (unsigned char c : s) cps += (c & 0xC0) != 0x80;
  // A string that already fills the width comes back whole and is not cut. The check also keeps
  // the unsigned width - cps from wrapping round to a huge count.
  return cps >= width ? s : s + std::string(width - cps, ' ');
}
// Right-aligned counterpart of pad: num(5, 10) is nine spaces and "5". Digits are single bytes, so
// size() is enough here, and a number wider than the column is left whole.
std::string num(long long v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
// Expected output of add for one file: the name padded to 40 code points, a space, then the size
// right-aligned in 10.
std::string addLine(const std::string& name, long long size) { return "+ " + pad(name, 40) + " " + num(size, 10) + " Byte\n"; }
std::string extractLine(const std::string& name, long long size) { return "> " + pad(name, 40) + " " + num(size, 10) + " Byte\n"; }
// unpack pads the name to 50 code points where extract uses 40, so the two expectations can't be
// swapped.
std::string unpackLine(const std::string& name, long long size) { return "> " + pad(name, 50) + " " + num(size, 10) + " Byte\n"; }

// Success means a silent standard error and status 0. fails() below demands an empty standard
// output, so runs that print some results before they fail spell out their Outcome instead.
Outcome ok(std::string out) { return {std::move(out), "", 0}; }
Outcome fails(std::string err) { return {"", std::move(err), 1}; }

// The file without its failed-attempt counter (header bytes 64..67).
std::string withoutCounter(std::string file) {
  // Four bytes are replaced by four, so the length and the offsets behind the counter stay the
  // same. Files under 68 bytes don't hold the whole counter and are returned as they are; with
  // fewer than 64 bytes, replace would throw.
  if (file.size() >= 68) file.replace(64, 4, 4, '\0');
  return file;
}

// ---- dispatch and usage ---------------------------------------------------

// The original 870 bytes stand unchanged; the later commands follow them.
TEST(Usage, TextBeginsWithTheOriginal870Bytes) {
  // The 870 are bytes, not characters: each umlaut counts two and the dash in the first line
  // three. The newline checked next shows that the old text ended at a line end.
  EXPECT_TRUE(kUsage.substr(0, 870).ends_with("Stick einrichten, JSON ausgeben"));
  EXPECT_EQ(kUsage[870], '\n');
}

using UsageTest = CliTest;
// Usage errors print the usage text on standard output, leave standard error empty and end with
// status 2, which sets them apart from failed commands with status 1.
TEST_F(UsageTest, MissingOrUnknownCommandOrTooFewArguments) {
  WriteFile(path("c.strovo"), "keep");
  // "INFO" and "Create" have enough arguments and are refused for their spelling alone, so command
  // words are case-sensitive. The lower-case commands after them are each short of at least one
  // argument.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"help"},
      {"INFO", "c.strovo"},
      {"Create", "c.strovo", "passwort12"},
      {"info"},
      {"create"},
      {"create", "neu.strovo"},
      {"add", "c.strovo", "pw"},
      {"list", "c.strovo"},
      {"extract", "c.strovo", "pw"},
      {"pack", "ordner", "neu.strovo"},
      {"unpack", "c.strovo", "pw"},
      {"passwd", "c.strovo", "pw"},
      {"companykey", "c.strovo", "pw"},
      {"verify", "c.strovo"},
      {"compact", "c.strovo"},
  };
  for (const auto& args : cases) {
    // The joined arguments name the failing row of the table in the test's message.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(run(args), (Outcome{kUsage, "", 2})) << joined;
  }
  // No file was touched.
  EXPECT_EQ(ReadFile(path("c.strovo")), "keep");
  // neu.strovo and ordner are named by the create and pack rows; they must not appear, since the
  // argument count is checked before anything is written.
  EXPECT_FALSE(fs::exists(path("neu.strovo")));
  EXPECT_FALSE(fs::exists(path("ordner")));
}

TEST_F(UsageTest, VersionForBugReports) {
  // regex_match must cover the whole string, so a version with two numbers or a suffix such as
  // "1.2.3-x" would fail here.
  EXPECT_TRUE(std::regex_match(std::string(STROVO_VERSION), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
  const Outcome version{std::string("strovo ") + STROVO_VERSION + "\n", "", 0};
  EXPECT_EQ(run({"--version"}), version);
  EXPECT_EQ(run({"-version"}), version);
  // Only these two spellings, and only in place of the command word.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"--Version"}, {"--version=1"}}) {
    EXPECT_EQ(run(args), (Outcome{kUsage, "", 2})) << args[0];
  }
}

// ---- info -------------------------------------------------------------------

using InfoTest = CliTest;
// info answers these four cases with the same line, even for a missing file, where list gives the
// system's reason (see ForeignOrDamagedContainers). The 5000-byte file fails on its content, the
// 8-byte one is too short to reach the counter at byte 64.
TEST_F(InfoTest, MissingForeignFolderAndShort) {
  WriteFile(path("fremd.txt"), std::string(5000, 'x'));
  WriteFile(path("kurz.strovo"), "STROVO01");
  fs::create_directory(path("ordner.strovo"));
  for (const char* p : {"fehlt.strovo", "fremd.txt", "ordner.strovo", "kurz.strovo"}) {
    EXPECT_EQ(run({"info", p}), fails(kNotContainer)) << p;
  }
  EXPECT_EQ(ReadFile(path("fremd.txt")), std::string(5000, 'x'));
  // Asking about a missing file must not create it.
  EXPECT_FALSE(fs::exists(path("fehlt.strovo")));
}

TEST_F(InfoTest, ShowsUuidAndCountedAttempts) {
  makeContainer("c.strovo", "richtig-123");
  // Peek needs no password, so the expected UUID is read from the file itself and not from the
  // output under test.
  std::string uuid = vault::Peek(path("c.strovo")).uuid;
  ASSERT_EQ(uuid.size(), 32u);
  EXPECT_EQ(run({"info", "c.strovo"}), ok("Stick-UUID:   " + uuid + "\nFehlversuche: 0 von 10\n"));
  EXPECT_EQ(run({"list", "c.strovo", "falsch"}), fails(kWrongSecret));
  EXPECT_EQ(run({"list", "c.strovo", "auch falsch"}), fails(kWrongSecret));
  // Two wrong passwords make the count 2. info takes no secret, so it neither adds to the counter
  // nor resets it, and the surplus argument is accepted without effect.
  EXPECT_EQ(run({"info", "c.strovo", "ignored"}), ok("Stick-UUID:   " + uuid + "\nFehlversuche: 2 von 10\n"));
}

// ---- create -----------------------------------------------------------------

using CreateTest = CliTest;
// Round 0 creates the file and round 1 replaces it. The first password has four characters and is
// accepted: the ten-byte minimum tested for passwd does not apply to create.
TEST_F(CreateTest, DefaultsPrintedKeyAndReplacingAnExistingFile) {
  // Group 1 captures the UUID and group 2 the recovery key: seven groups of four characters with a
  // hyphen plus a last group, 32 characters and 7 hyphens in all. Both are random, so a pattern
  // stands in for a fixed text.
  const std::regex shape(
      "Container angelegt: c\\.strovo\n"
      "Stick-UUID:   ([0-9a-f]{32})\n"
      "Recovery-Key: ((?:[A-Z2-7]{4}-){7}[A-Z2-7]{4})\n"
      "\n"
      "Diesen Recovery-Key jetzt im Trelk-Vault-Backend hinterlegen.\n"
      "Er wird nie wieder angezeigt und liegt nirgends auf dem Stick.\n");
  std::string firstUuid;
  for (int round = 0; round < 2; ++round) {
    Outcome o = run({"create", "c.strovo", round == 0 ? "kurz" : "zweites-passwort"});
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.out, m, shape)) << o.out;
    EXPECT_EQ(vault::Peek(path("c.strovo")).uuid, m[1].str());
    // In round 0 firstUuid is still empty and this holds trivially. In round 1 it shows that
    // replacing a container gives it a new UUID.
    EXPECT_NE(m[1].str(), firstUuid);
    firstUuid = m[1].str();
    // An empty container has a fixed size whatever its password: 4096 + 1048576 = 1052672 bytes.
    EXPECT_EQ(fs::file_size(path("c.strovo")), 1052672u);
    if (round == 1) {
      // The default key derivation is in the header: time 3, 64 MiB, 4 lanes, limit 10.
      std::string h = ReadFile(path("c.strovo"));
      // The length 4 has to be passed: built from the bare literal, the string would end at its
      // first zero byte and be empty. Header numbers are stored with the high byte first.
      EXPECT_EQ(h.substr(12, 4), std::string("\0\0\0\3", 4));
      EXPECT_EQ(h.substr(68, 4), std::string("\0\0\0\x0a", 4));
      // The bytes 0, 1, 0, 0 are 65536 with the high byte first; counted in KiB, that is the 64
      // MiB named above.
      EXPECT_EQ(h.substr(72, 4), std::string("\0\1\0\0", 4));
      EXPECT_EQ(h[76], 4);
      // The key is taken from the printed text, hyphens included, and must open the container just
      // as the user would copy it.
      auto v = open("c.strovo", m[2].str());
      ASSERT_TRUE(v);
      EXPECT_TRUE(v->List().empty());
    }
  }
}

TEST_F(CreateTest, UnwritablePlacesFailWithOneLine) {
  fs::create_directory(path("ordner.strovo"));
  WriteFile(path("ordner.strovo/drin.txt"), "bleibt");
  // One target is an existing folder, the other lies in a folder that does not exist. The wording
  // after "Fehler: " is left open, but it must be a single line.
  for (const char* target : {"ordner.strovo", "fehlt/c.strovo"}) {
    Outcome o = run({"create", target, "passwort"});
    EXPECT_EQ(o.status, 1) << target;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("Fehler: ")) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  EXPECT_EQ(Tree(path("ordner.strovo")), (std::map<std::string, std::string>{{"drin.txt", "bleibt"}}));
  EXPECT_FALSE(fs::exists(path("fehlt")));
}

// A result or a secret that cannot be written out is an error: one line on
// standard error, status 1, and no new container takes the old one's place.
TEST_F(CreateTest, LostOutputFailsAndLeavesTheOldContainer) {
  makeContainer("alt.strovo", "pw-1234567", {{"a.txt", "a"}});
  const std::string old = ReadFile(path("alt.strovo"));
  WriteFile(path("ordner/x.txt"), "x");
  // create and pack would each replace alt.strovo, and the second create would make a new file.
  // list, info and provision show that a lost result is an error for them too.
  const std::vector<std::vector<std::string>> cases = {
      {"create", "alt.strovo", "neues-passwort"},
      {"create", "neu.strovo", "neues-passwort"},
      {"pack", "ordner", "alt.strovo", "neues-passwort"},
      {"list", "alt.strovo", "pw-1234567"},
      {"info", "alt.strovo"},
      {"provision", "-drive", "stick"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Writing to /dev/full fails with "no space left on device", so the program can start normally
    // and loses its output only when it writes.
    Outcome o = RunStrovo(dir_, args, "/dev/full");
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("Fehler: Ausgabe konnte nicht geschrieben werden")) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  }
  EXPECT_EQ(ReadFile(path("alt.strovo")), old);
  // No neu.strovo and no temporary file may remain in the folder. stick/ is there because
  // provision had already made its target folder; Names does not look inside it.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"alt.strovo", "ordner/", "stick/"}));
}

// Another program holds the container: refused in one line, nothing changed.
TEST_F(CreateTest, HeldContainerIsNeitherReplacedNorOpened) {
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "a"}});
  const std::string old = ReadFile(path("c.strovo"));
  WriteFile(path("ordner/x.txt"), "x");
  // The test process itself plays the other program: as long as this handle lives, the strovo
  // processes started below find the container in use.
  auto held = open("c.strovo", "pw-1234567");
  ASSERT_TRUE(held);
  const std::string busy =
      "Fehler: strovo: Container ist gerade in einem anderen Programm ge\u00f6ffnet \u2014 nichts ge\u00e4ndert\n";
  // The list row uses a wrong password and still gets the busy message, so the container is
  // claimed before the secret is checked.
  for (std::vector<std::string> args : {std::vector<std::string>{"create", "c.strovo", "neu"},
                                        {"pack", "ordner", "c.strovo", "neu"},
                                        {"add", "c.strovo", "pw-1234567", "ordner/x.txt"},
                                        {"list", "c.strovo", "falsch"},
                                        {"passwd", "c.strovo", "pw-1234567", "ganz-neues-pw"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(run(args), (Outcome{"", busy, 1}));
  }
  held.reset();
  EXPECT_EQ(ReadFile(path("c.strovo")), old);
  // The wrong password of the list row was not counted, since the refusal came first.
  EXPECT_EQ(vault::Peek(path("c.strovo")).failCount, 0u);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"c.strovo", "ordner/"}));
}

// ---- add and list ---------------------------------------------------------

using AddListTest = CliTest;
TEST_F(AddListTest, AddsUnderFinalNameAndLists) {
  makeContainer("c.strovo", "pw-1234567");
  EXPECT_EQ(run({"list", "c.strovo", "pw-1234567"}), ok("(leer)\n"));

  const std::string longName = std::string(45, 'n') + ".txt";
  WriteFile(path("a.txt"), "hallo");
  // 1048577 is one byte more than a chunk of 1048576, so this file needs a second chunk for its
  // last byte. The folder "sub/" must drop out of the stored name.
  WriteFile(path("sub/\u00e4\u00f6\u00fc.txt"), std::string(1048577, 'z'));
  WriteFile(path("leer"), "");
  WriteFile(path("C:lw.txt"), "drive");
  WriteFile(path(longName), "lang");
  // add stores the last part of the path, and a drive prefix goes as well: "C:lw.txt" becomes
  // "lw.txt". The 49-character name is wider than its column, so it is followed by one separating
  // space and the padded size, written out here without the helper.
  EXPECT_EQ(run({"add", "c.strovo", "pw-1234567", "a.txt", "sub/\u00e4\u00f6\u00fc.txt", "leer", "C:lw.txt", longName}),
            ok(addLine("a.txt", 5) + addLine("\u00e4\u00f6\u00fc.txt", 1048577) + addLine("leer", 0) +
               addLine("lw.txt", 5) + "+ " + longName + "          4 Byte\n"));

  auto v = open("c.strovo", "pw-1234567");
  ASSERT_TRUE(v);
  auto entries = v->List();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(contents(*v), (std::vector<std::pair<std::string, std::string>>{
                              {"a.txt", "hallo"},
                              {"\u00e4\u00f6\u00fc.txt", std::string(1048577, 'z')},
                              {"leer", ""},
                              {"lw.txt", "drive"},
                              {longName, "lang"}}));
  // A deleted entry is not listed.
  ASSERT_TRUE(v->Delete(entries[0].ID).ok());
  // The handle must be closed before the next run, which would otherwise be refused because the
  // container is in use. The entries copied above stay valid for building the expectation.
  v.reset();

  std::string want;
  // Starts at 1 because entry 0 was deleted. Each line shows the first eight characters of the ID,
  // the size in a column of 10 and the name without padding.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    want += entries[i].ID.substr(0, 8) + "  " + num(entries[i].Size, 10) + "  " + entries[i].Name + "\n";
  }
  EXPECT_EQ(run({"list", "c.strovo", "pw-1234567"}), ok(want));
}

TEST_F(AddListTest, StopsAtTheFirstBadFileAndKeepsWhatCameBefore) {
  makeContainer("c.strovo", "pw-1234567");
  WriteFile(path("a.txt"), "eins");
  fs::create_directory(path("ordner"));
  // The last a.txt comes after the folder and must not be added. With one file from this run and
  // one from the next, the container ends up with two entries, both named a.txt: an equal name
  // does not replace the earlier entry.
  EXPECT_EQ(run({"add", "c.strovo", "pw-1234567", "a.txt", "ordner", "a.txt"}),
            (Outcome{addLine("a.txt", 4), "Fehler: ordner ist keine Datei\n", 1}));
  Outcome o = run({"add", "c.strovo", "pw-1234567", "a.txt", "fehlt.txt"});
  EXPECT_EQ(o.out, addLine("a.txt", 4));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Fehler: ") && o.err.find("fehlt.txt") != std::string::npos) << o.err;

  auto v = open("c.strovo", "pw-1234567");
  ASSERT_TRUE(v);
  EXPECT_EQ(contents(*v), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "eins"}, {"a.txt", "eins"}}));
}

TEST_F(AddListTest, WrongSecretIsCountedAndChangesNothingElse) {
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "inhalt"}});
  WriteFile(path("b.txt"), "neu");
  std::string before = ReadFile(path("c.strovo"));
  EXPECT_EQ(run({"add", "c.strovo", "falsch", "b.txt"}), fails(kWrongSecret));
  EXPECT_EQ(run({"list", "c.strovo", "falsch"}), fails(kWrongSecret));
  EXPECT_EQ(run({"extract", "c.strovo", "falsch", "out"}), fails(kWrongSecret));
  EXPECT_EQ(failCount("c.strovo"), 3u);
  // Wrong secrets are recorded in the file itself, so the plain bytes differ by the counter; with
  // that field zeroed, both copies must match.
  EXPECT_EQ(withoutCounter(ReadFile(path("c.strovo"))), withoutCounter(before));
  // The secret is checked before the target folder is made.
  EXPECT_FALSE(fs::exists(path("out")));
  // The next success resets the counter.
  EXPECT_EQ(run({"list", "c.strovo", "pw-1234567"}).status, 0);
  EXPECT_EQ(failCount("c.strovo"), 0u);
}

TEST_F(AddListTest, ForeignOrDamagedContainers) {
  // 2 MiB is more than an empty container's 1052672 bytes, so this file is refused for its content
  // and not for its length.
  WriteFile(path("fremd.strovo"), std::string(2 << 20, 'x'));
  fs::create_directory(path("ordner.strovo"));
  EXPECT_EQ(run({"list", "fremd.strovo", "pw"}), fails(kNotContainer));
  EXPECT_EQ(run({"list", "fehlt.strovo", "pw"}), fails("Fehler: \u00d6ffnen fehlgeschlagen: fehlt.strovo (No such file or directory)\n"));
  Outcome dir = run({"list", "ordner.strovo", "pw"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_TRUE(dir.err.starts_with("Fehler: ")) << dir;
  EXPECT_EQ(ReadFile(path("fremd.strovo")), std::string(2 << 20, 'x'));

  // A flipped byte in the sealed index.
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "inhalt"}});
  {
    std::string f = ReadFile(path("c.strovo"));
    // The flip lies behind the header, which stays whole. The password is therefore still
    // accepted, and the error is kCorrupt, not kWrongSecret or kNotContainer.
    f[4096 + 20] ^= 1;
    WriteFile(path("c.strovo"), f);
  }
  EXPECT_EQ(run({"list", "c.strovo", "pw-1234567"}), fails(kCorrupt));
}

// ---- extract ----------------------------------------------------------------

using ExtractTest = CliTest;
// The entries go in through the engine, not through the add command, so extract meets names that
// add would have shortened. A name such as ".." must not lead out of the target folder.
TEST_F(ExtractTest, NameRules) {
  auto c = vault::Create(path("c.strovo"), "pw-1234567", Cheap());
  ASSERT_TRUE(c.ok());
  add(*c->vault, "..", "zwei punkte");
  add(*c->vault, "a..b.txt", "ab");
  add(*c->vault, "sub\\x.txt", "x");
  add(*c->vault, "dup.txt", "erstes");
  auto gone = add(*c->vault, "weg.txt", "geloescht");
  add(*c->vault, "dup.txt", "zweites");
  add(*c->vault, "tief/ordner/\u00fc.txt", "\u00fc");
  add(*c->vault, "C:lw.txt", "lw");
  add(*c->vault, "...", "drei");
  ASSERT_TRUE(c->vault->Delete(gone.ID).ok());
  c->vault.reset();

  // ".." turns into "_" from the left: "a..b.txt" gives "a_b.txt" and "..." gives "_.". Folders
  // and drive prefixes are dropped. Both dup.txt entries are reported, but the later one
  // overwrites the earlier, so eight lines leave seven files.
  EXPECT_EQ(run({"extract", "c.strovo", "pw-1234567", "neu/ziel"}),
            ok(extractLine("_", 11) + extractLine("a_b.txt", 2) + extractLine("x.txt", 1) +
               extractLine("dup.txt", 6) + extractLine("dup.txt", 7) + extractLine("\u00fc.txt", 2) +
               extractLine("lw.txt", 2) + extractLine("_.", 4)));
  EXPECT_EQ(Tree(path("neu")), (std::map<std::string, std::string>{{"ziel/_", "zwei punkte"},
                                                                    {"ziel/a_b.txt", "ab"},
                                                                    {"ziel/x.txt", "x"},
                                                                    {"ziel/dup.txt", "zweites"},
                                                                    {"ziel/\u00fc.txt", "\u00fc"},
                                                                    {"ziel/lw.txt", "lw"},
                                                                    {"ziel/_.", "drei"}}));
  // The folder made on the way gets the same owner-only rights (0700) as the target itself, so
  // extracted files are not open to other users of the machine.
  EXPECT_EQ(fs::status(path("neu")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path("neu/ziel")).permissions() & fs::perms::all, fs::perms::owner_all);
}

// An entry that cannot be read is skipped with its reason and leaves no
// file, not even the correct part before the damage; every other entry is
// written whole and the run ends with status 1.
TEST_F(ExtractTest, UnreadableEntryIsSkippedAndTheRestWritten) {
  // A stored chunk is 1048576 bytes of content plus a 16-byte tag, so chunk n of an entry starts
  // at Offset + n * stride.
  const std::int64_t stride = 1048576 + 16;
  struct Case {
    std::string what;
    std::size_t size;  // of the damaged entry
    int chunk;         // its chunk that is damaged
    bool cut;          // the file ends inside that chunk (the entry is stored last) instead of a flipped byte
  };
  // (2 << 20) + 5 bytes make two full chunks and a third of 5 bytes, which is chunk 2 counted from
  // 0.
  const Case cases[] = {
      {"flipped byte in a middle chunk", 3 << 20, 1, false},
      {"flipped byte in the last chunk", (2 << 20) + 5, 2, false},
      {"file ends inside the last chunk", (2 << 20) + 5, 2, true},
  };
  struct Tool {
    std::string command;
    std::string (*line)(const std::string&, long long);
  };
  const Tool tools[] = {{"extract", extractLine}, {"unpack", unpackLine}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = vault_test::pattern(c.size, 1);
    // name, content; the damaged entry is "kaputt.bin"
    std::vector<std::pair<std::string, std::string>> files = {{"erst.txt", "erst"},
                                                              {"mitte.bin", vault_test::pattern((1 << 20) + 7, 2)},
                                                              {"danach.txt", "danach"}};
    // A cut file loses everything behind the cut, so there the damaged entry must be stored last.
    // Otherwise it goes second, with intact entries on both sides.
    files.insert(c.cut ? files.end() : files.begin() + 1, {"kaputt.bin", damaged});
    auto cr = vault::Create(path("c.strovo"), "pw-1234567", Cheap());
    ASSERT_TRUE(cr.ok());
    vault::Entry bad;
    for (const auto& [name, data] : files) {
      vault::Entry e = add(*cr->vault, name, data);
      if (name == "kaputt.bin") bad = e;
    }
    cr->vault.reset();
    std::string f = ReadFile(path("c.strovo"));
    const std::int64_t at = bad.Offset + c.chunk * stride + 3;  // the last chunk holds 5 bytes and its tag
    if (c.cut) {
      // Three chunks add 3 * 16 bytes of tags, so the entry takes 2097157 + 48 = 2097205 bytes.
      // Ending exactly at the end of the file proves it is the last one; the cut at 2097187 then
      // removes 18 bytes, 2 of content and the tag.
      ASSERT_EQ(static_cast<std::int64_t>(f.size()), bad.Offset + static_cast<std::int64_t>(c.size) + 3 * 16);
      f.resize(static_cast<std::size_t>(at));
    } else {
      f[static_cast<std::size_t>(at)] ^= 1;
    }
    WriteFile(path("c.strovo"), f);

    for (const Tool& t : tools) {
      SCOPED_TRACE(t.command);
      std::string out;
      std::map<std::string, std::string> written;
      for (const auto& [name, data] : files) {
        if (name == "kaputt.bin") continue;
        out += t.line(name, static_cast<long long>(data.size()));
        written[name] = data;
      }
      // Standard output lists the entries that were written, while standard error gives one line
      // per skipped entry and then the total.
      EXPECT_EQ(run({t.command, "c.strovo", "pw-1234567", "aus"}),
                (Outcome{out,
                         "\u00fcbersprungen (Daten besch\u00e4digt oder manipuliert): kaputt.bin\n"
                         "Fehler: 1 Eintrag \u00fcbersprungen\n",
                         1}));
      EXPECT_TRUE(Tree(path("aus")) == written);  // no file, nor a part of one, for the damaged entry
      // The second tool must start without the first one's files, or it could pass without writing
      // anything.
      fs::remove_all(path("aus"));
    }
    fs::remove(path("c.strovo"));
  }
}

// A read error of the medium under one chunk (the engine's test seam fails
// the reads there with EIO, as the system reports a bad sector): the line
// gives the system's reason with the hint for it, and the entries after
// it are written. In process, since the seam lives in the process.
TEST_F(ExtractTest, ReadErrorOfTheMediumIsSkippedWithTheSystemsReason) {
  const std::int64_t stride = 1048576 + 16;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"erst.txt", "erst"}, {"kaputt.bin", vault_test::pattern(3 << 20, 1)}, {"danach.txt", "danach"}};
  auto cr = vault::Create(path("c.strovo"), "pw-1234567", Cheap());
  ASSERT_TRUE(cr.ok());
  vault::Entry bad;
  for (const auto& [name, data] : files) {
    vault::Entry e = add(*cr->vault, name, data);
    if (name == "kaputt.bin") bad = e;
  }
  cr->vault.reset();
  // The error line repeats the container's path as it was passed in. Here that is the full path,
  // since the commands run inside the test process and not in a program started in the folder.
  const std::string container = path("c.strovo").string();
  const std::string err = "\u00fcbersprungen (Lesen fehlgeschlagen: " + container +
                          " (Input/output error) \u2014 Ein-/Ausgabefehler des Datentr\u00e4gers: wurde der Stick "
                          "abgezogen?): kaputt.bin\n";
  const std::map<std::string, std::string> written = {{"erst.txt", "erst"}, {"danach.txt", "danach"}};

  struct Tool {
    std::string command;
    std::string out;
  };
  const Tool tools[] = {
      {"extract", extractLine("erst.txt", 4) + extractLine("danach.txt", 6)},
      {"unpack", unpackLine("erst.txt", 4) + unpackLine("danach.txt", 6)},
  };
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.command);
    const fs::path target = path("aus-" + t.command);
    strovo::Status st;
    std::string out, got;
    {
      // The range lies inside chunk 1 of three, so chunk 0 reads correctly before the error comes
      // and its content must still not be left behind. The object ends with this block, before the
      // results are checked.
      vault_test::BadSectors sectors(bad.Offset + stride + 512, bad.Offset + stride + 1024);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      if (t.command == "extract") {
        st = strovo::cmdExtract({container, "pw-1234567", target.string()});
      } else {
        auto v = vault::Open(path("c.strovo"), "pw-1234567", false);
        ASSERT_TRUE(v.ok());
        st = strovo::UnpackTo(**v, path("c.strovo"), target);
      }
      out = ::testing::internal::GetCapturedStdout();
      got = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(out, t.out);
    EXPECT_EQ(got, err);
    ASSERT_FALSE(st.ok());
    // The functions return the total as a Status, without the "Fehler: " prefix and newline that
    // the program prints around it. That is why the captured standard error holds just the skip
    // line.
    EXPECT_EQ(st.error().message(), "1 Eintrag \u00fcbersprungen");
    EXPECT_TRUE(Tree(target) == written);
  }
}

TEST_F(ExtractTest, TargetThatIsAFile) {
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "a"}});
  WriteFile(path("datei"), "bleibt");
  Outcome o = run({"extract", "c.strovo", "pw-1234567", "datei"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("Fehler: ") && o.err.find("datei") != std::string::npos) << o;
  EXPECT_EQ(ReadFile(path("datei")), "bleibt");
}

// The container is never read as its own source nor written over by its
// own entries.
TEST_F(ExtractTest, ContainerItselfIsNeitherSourceNorTarget) {
  // The middle entry bears the container's own name, so extracting into the container's folder
  // would overwrite the file being read.
  makeContainer("c.strovo", "pw-1234567", {{"a.txt", "a"}, {"c.strovo", "nicht hier"}, {"z.txt", "z"}});
  fs::create_symlink("c.strovo", path("link.strovo"));
  std::string before = ReadFile(path("c.strovo"));
  // The link has a different name but leads to the same file, so comparing the paths as text would
  // not catch it.
  EXPECT_EQ(run({"add", "c.strovo", "pw-1234567", "link.strovo"}),
            fails("Fehler: link.strovo ist der Container selbst\n"));
  // Unlike a damaged entry, this one ends the run: a.txt is written before it, and z.txt behind it
  // is not reached.
  EXPECT_EQ(run({"extract", "c.strovo", "pw-1234567", "."}),
            (Outcome{extractLine("a.txt", 1), "Fehler: ./c.strovo ist der Container selbst\n", 1}));
  // a.txt already exists from the extract run and is overwritten without complaint. 5 characters
  // and 45 spaces make up unpack's column of 50.
  EXPECT_EQ(run({"unpack", "c.strovo", "pw-1234567", "."}),
            (Outcome{"> a.txt" + std::string(45, ' ') + "          1 Byte\n", "Fehler: c.strovo ist der Container selbst\n", 1}));
  EXPECT_EQ(ReadFile(path("c.strovo")), before);
  EXPECT_FALSE(fs::exists(path("z.txt")));
}

// ---- passwd and companykey ----------------------------------------------------

using SecretTest = CliTest;
TEST_F(SecretTest, PasswordLengthCountsBytes) {
  std::string recovery = makeContainer("c.strovo", "alt-passwort");
  std::string uuid = vault::Peek(path("c.strovo")).uuid;
  const std::string changed = "Passwort gewechselt. Stick-UUID: " + uuid +
                              "\nNeues Passwort jetzt im Trelk-Vault-Konto hinterlegen.\n";
  const std::string tooShort = "Fehler: neues Passwort muss mindestens 10 Zeichen haben\n";

  std::string before = ReadFile(path("c.strovo"));
  // Refused before the container is opened: even a wrong secret is not counted.
  EXPECT_EQ(run({"passwd", "c.strovo", "falsch", "123456789"}), fails(tooShort));
  // Four umlauts are eight bytes and fall short of the ten, like the nine digits above. The
  // comparison after it covers the whole file, the counter included.
  EXPECT_EQ(run({"passwd", "c.strovo", "alt-passwort", "\u00e4\u00f6\u00fc\u00c4"}), fails(tooShort));
  EXPECT_EQ(ReadFile(path("c.strovo")), before);

  // The steps build on one another, each opening with a secret valid after the one before. The
  // last uses the recovery key in place of the password, so the password it replaces is tracked
  // separately in previous.
  struct {
    std::string current, next;
  } steps[] = {
      {"alt-passwort", "1234567890"},
      {"1234567890", "\u00e4\u00f6\u00fc\u00c4\u00d6"},  // five umlauts are ten bytes
      {recovery, "nach-recovery"},
  };
  std::string previous = "alt-passwort";
  for (const auto& s : steps) {
    EXPECT_EQ(run({"passwd", "c.strovo", s.current, s.next}), ok(changed)) << s.next;
    // The refused open comes before the successful one, so whatever it adds to the counter is
    // taken back and the check for 0 after the loop holds.
    EXPECT_FALSE(open("c.strovo", previous)) << previous;
    EXPECT_TRUE(open("c.strovo", s.next)) << s.next;
    previous = s.next;
  }
  // The recovery key outlasts all three password changes, including the one it was used for.
  EXPECT_TRUE(open("c.strovo", recovery));
  EXPECT_EQ(failCount("c.strovo"), 0u);
  EXPECT_EQ(run({"passwd", "c.strovo", "alt-passwort", "noch-ein-passwort"}), fails(kWrongSecret));
  EXPECT_EQ(failCount("c.strovo"), 1u);
}

TEST_F(SecretTest, CompanyKeySetReplaceRemove) {
  makeContainer("c.strovo", "pw-1234567");
  const std::string set = "Firmen-Masterkey gesetzt.\n", removed = "Firmen-Masterkey entfernt.\n";
  // Opens the container afresh on each call, so it sees what the last run wrote, and closes it on
  // return so that the next run does not find it in use. A container that does not open also
  // counts as having no key.
  auto hasKey = [&] {
    auto v = open("c.strovo", "pw-1234567");
    return v && v->HasCompanyKey();
  };

  EXPECT_EQ(run({"companykey", "c.strovo", "pw-1234567", "erster-firmenschluessel"}), ok(set));
  EXPECT_TRUE(hasKey());
  // The key was set in lower case and opens in upper case, so the spelling's case does not matter
  // for a company key.
  EXPECT_TRUE(open("c.strovo", "ERSTER-FIRMENSCHLUESSEL"));
  // Replace, opening with the old company key itself.
  EXPECT_EQ(run({"companykey", "c.strovo", "erster-firmenschluessel", "zweiter"}), ok(set));
  EXPECT_FALSE(open("c.strovo", "erster-firmenschluessel"));
  EXPECT_TRUE(open("c.strovo", "zweiter"));
  EXPECT_EQ(run({"companykey", "c.strovo", "pw-1234567", "-"}), ok(removed));
  EXPECT_FALSE(hasKey());
  EXPECT_FALSE(open("c.strovo", "zweiter"));
  // A key is set again so that the second way of removing it has something to remove.
  EXPECT_EQ(run({"companykey", "c.strovo", "pw-1234567", "dritter"}), ok(set));
  EXPECT_EQ(run({"companykey", "c.strovo", "pw-1234567", ""}), ok(removed));
  EXPECT_FALSE(hasKey());
  EXPECT_EQ(run({"companykey", "c.strovo", "falsch", "x"}), fails(kWrongSecret));
}

}  // namespace
}  // namespace clitest

#endif  // _WIN32
