// End-to-end tests of provision: the built strovo program on temporary
// folders that stand in for drives. Provision always uses the default
// Argon2id parameters, so each successful run costs about a second; the
// cases share runs where they can.
// They start the program with POSIX calls; the Windows build runs its own
// end-to-end script under wine.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli.h"
#include "strovo/provision.h"

namespace {

using clitest::Outcome;
using clitest::ReadFile;
using clitest::WriteFile;
namespace fs = std::filesystem;

using clitest::Names;

// The attempt limit, the action on reaching it and the flag bits, decoded straight from the
// container file so that the tests check what was stored and not what the program reports about
// it.
struct HeaderFields {
  std::uint32_t failMax;
  int failAction;
  int flags;
};
// Decodes the fixed fields from the first 128 bytes without opening the container, so no password
// is needed. In a file shorter than 80 bytes h.at throws, which fails the test instead of reading
// past the end.
HeaderFields ReadHeader(const fs::path& container) {
  std::string h = ReadFile(container).substr(0, 128);
  // The step through unsigned char matters where char is signed: a byte 0xFF would otherwise widen
  // to 0xFFFFFFFF and overwrite the other bytes in the OR below.
  auto u8 = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(h.at(i))); };
  // Multi-byte fields are big-endian: 00 00 00 0A at offsets 68 to 71 gives failMax 10. The action
  // is the single byte at 77, and the flags are the two bytes at 78 and 79.
  return {u8(68) << 24 | u8(69) << 16 | u8(70) << 8 | u8(71), static_cast<int>(u8(77)),
          static_cast<int>(u8(78) << 8 | u8(79))};
}

// POSIX can only report the umask by replacing it, so this sets 022 for a moment and puts the old
// value back. The umask belongs to the whole process; a thread creating files between the two
// calls would get the wrong modes.
mode_t Umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}
// Keeps the permission bits and drops the file type, so the result compares directly with an octal
// constant.
unsigned Mode(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask); }

// Fixture for runs of the provision subcommand. provision() handles runs that must succeed and
// returns their parsed result; expectFailure() checks the output of runs that must fail.
class Provision : public clitest::CliTest {
 protected:
  // The payload: all three unlock programs and the read-me.
  fs::path payload() {
    fs::path p = path("payload");
    // The explicit length of 11 keeps the NUL after \x90; built from the bare literal, the string
    // would end there and the copy check would cover only three bytes.
    WriteFile(p / "Entsperren-Windows.exe", std::string("MZ\x90\0windows", 11));
    // The literal is split because E is a hex digit: written together, \x7fE would be read as one
    // escape.
    WriteFile(p / "Entsperren-Linux", "\x7f" "ELF linux");
    // The execute bits are set on the source so that the full-stick test can see them arrive on
    // the copy.
    fs::permissions(p / "Entsperren-Linux", fs::perms(0755));
    // The macOS program is a folder with its executable two levels down, so copying it must
    // recurse.
    WriteFile(p / "Trelk Vault.app" / "Contents" / "MacOS" / "Trelk Vault", "macho");
    WriteFile(p / "LIESMICH.txt", "Bitte Entsperren-Windows.exe starten.\n");
    return p;
  }

  // Runs provision; a successful run must print one JSON line and nothing
  // on standard error.
  nlohmann::json provision(std::vector<std::string> args, Outcome* o = nullptr) {
    args.insert(args.begin(), "provision");
    Outcome r = run(args);
    // Stored before the status check, so the caller has the raw outcome of a failed run too.
    if (o) *o = r;
    if (r.status != 0) {
      ADD_FAILURE() << r;
      // A null value, not an object: callers assert is_object() before they read a field, which
      // ends the test here instead of in a confusing later comparison.
      return {};
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r;
    EXPECT_EQ(r.out.back(), '\n');
    // With exceptions switched off, bad JSON yields a discarded value, which the next line reports
    // together with the program's output.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r;
    return j;
  }

  // The result line of a failed run, checked whole.
  void expectFailure(const Outcome& o, const std::string& error) {
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.err, "") << o;
    // Only Error is set, so the line must carry the default in each other field: a failed run may
    // not give out a password, a recovery key or a UUID. The byte layout itself is pinned by the
    // ProvisionJSON test.
    strovo::provisionResult r;
    r.Error = error;
    EXPECT_EQ(o.out, strovo::provisionJSON(r) + "\n");
  }
};

// One run with nearly every option set, checked from the result line through files and modes to
// the opened container, then cloned. Sharing the run saves the cost of further key derivations.
TEST_F(Provision, FullStickOpensAndClones) {
  fs::path drive = path("drive");
  WriteFile(drive / "Notizen.txt", "schon da");
  WriteFile(drive / ".hidden", "alt\n.hidden\n");  // left by an earlier run
  WriteFile(path("a.txt"), "Inhalt A");
  // 1,048,580 bytes: four more than a mebibyte, so the content does not end on a round block
  // boundary.
  WriteFile(path("docs/b.txt"), std::string(1 << 20, 'b') + "rest");
  WriteFile(path("logo-quelle.png"), "\x89PNG logo");
  WriteFile(path("icon.ico"), "ICO bytes");

  Outcome o;
  // Mixes the flag forms -name value and --name=value. The middle item of -content is only blanks
  // and a tab and must be skipped; taken as a file name, it would stop the run as unreadable.
  auto j = provision({"-drive", drive.string(), "-label", "Stick 103", "--payload=" + payload().string(), "-icon",
                      "icon.ico", "-brandlogo", "logo-quelle.png", "-owner", "Erika <Muster>", "-notice",
                      "Bitte & danke", "-brandname", "Trelk GmbH", "-companykey", "Firma-123-geheim", "-content",
                      "a.txt, \t ,docs/b.txt"},
                     &o);
  ASSERT_TRUE(j.is_object());
  const std::string uuid = j["uuid"], pw = j["password"], rk = j["recovery_key"];
  const fs::path container = drive / ".trelk" / "Stick-103.strovo";
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{32}"))) << uuid;
  // Eight groups of four base32 characters: 32 characters of 5 bits each, 160 bits in all.
  EXPECT_TRUE(std::regex_match(rk, std::regex("([A-Z2-7]{4}-){7}[A-Z2-7]{4}"))) << rk;
  EXPECT_EQ(pw.size(), 16u);
  // Compared as text, because parsing would hide key order and spacing. The generated password can
  // be inserted unescaped: its alphabet has no quote, backslash, angle bracket or ampersand.
  EXPECT_EQ(o.out, "{\"ok\":true,\"uuid\":\"" + uuid + "\",\"recovery_key\":\"" + rk + "\",\"password\":\"" + pw +
                       "\",\"container\":\"" + container.string() +
                       "\",\"label\":\"Stick 103\",\"company_slot\":true,\"entropie_bits\":96,\"readonly\":false}\n");

  // The root: the Windows program and the read-me visible, the rest hidden.
  EXPECT_EQ(Names(drive), (std::set<std::string>{"Entsperren-Windows.exe", "LIESMICH.txt", ".trelk/", ".hidden",
                                                 "autorun.inf", "Notizen.txt"}));
  // The old list is replaced, not extended: "alt" is gone and .hidden no longer names itself.
  // Notizen.txt, which was there before, is hidden as well, while the program and the read-me are
  // left out. The order is by byte value: '.' before 'N' before 'a'.
  EXPECT_EQ(ReadFile(drive / ".hidden"), ".trelk\nNotizen.txt\nautorun.inf\n");
  // Windows reads this file, hence the CRLF line ends and the backslash in the icon path.
  EXPECT_EQ(ReadFile(drive / "autorun.inf"), "[autorun]\r\nicon=.trelk\\vault.ico\r\nlabel=Stick 103\r\n");
  EXPECT_EQ(ReadFile(drive / "Entsperren-Windows.exe"), ReadFile(path("payload/Entsperren-Windows.exe")));
  EXPECT_EQ(Names(drive / ".trelk"), (std::set<std::string>{"Stick-103.strovo", "hinweis.json", "logo.png",
                                                            "vault.ico", "LIESMICH.txt", "andere-systeme/"}));
  // Without -systems the stick is meant for Windows, so the Linux and macOS programs go into this
  // subfolder.
  EXPECT_EQ(Names(drive / ".trelk" / "andere-systeme"),
            (std::set<std::string>{"Entsperren-Linux", "Trelk Vault.app/"}));
  EXPECT_EQ(ReadFile(drive / ".trelk" / "logo.png"), "\x89PNG logo");
  EXPECT_EQ(ReadFile(drive / ".trelk" / "vault.ico"), "ICO bytes");
  EXPECT_EQ(ReadFile(drive / ".trelk" / "hinweis.json"),
            "{\n  \"brand\": \"Trelk GmbH\",\n  \"logo\": \"logo.png\",\n  \"notice\": \"Bitte \\u0026 danke\",\n"
            "  \"owner\": \"Erika \\u003cMuster\\u003e\",\n  \"uuid\": \"" + uuid + "\"\n}");
  // Expected modes are the usual 0644 and 0755 less the umask of this process, which the started
  // program inherits: 022 changes nothing, 077 leaves 0600 and 0700.
  const unsigned um = Umask();
  EXPECT_EQ(Mode(drive / ".trelk" / "hinweis.json"), 0644u & ~um);
  EXPECT_EQ(Mode(drive / "autorun.inf"), 0644u & ~um);
  EXPECT_EQ(Mode(drive / ".hidden"), 0644u & ~um);
  EXPECT_EQ(Mode(drive / ".trelk"), 0755u & ~um);
  EXPECT_EQ(Mode(drive / ".trelk" / "andere-systeme" / "Entsperren-Linux"), 0755u & ~um);

  auto h = ReadHeader(container);
  // Neither -failmax nor -hardlock was given, so these are the defaults: ten attempts, action 0
  // and no flag bits.
  EXPECT_EQ(h.failMax, 10u);
  EXPECT_EQ(h.failAction, 0);
  EXPECT_EQ(h.flags, 0);

  // The container opens with the password and with the recovery key, and
  // holds the -content files.
  auto v = vault::Open(container, pw, false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE((*v)->HasCompanyKey());
  EXPECT_FALSE((*v)->ReadOnly());
  // docs/b.txt is stored as b.txt, without its folder, and the blank list item has left no entry.
  EXPECT_EQ(CliTest::contents(**v), (std::vector<std::pair<std::string, std::string>>{
                                        {"a.txt", "Inhalt A"}, {"b.txt", ReadFile(path("docs/b.txt"))}}));
  (void)(*v)->Close();
  // The recovery key goes in through the same argument as the password, and the UUID shows that it
  // opened the same stick.
  auto byKey = vault::Open(container, rk, false);
  ASSERT_TRUE(byKey.ok()) << byKey.error().message();
  EXPECT_EQ((*byKey)->StickUUID(), uuid);
  (void)(*byKey)->Close();

  // Cloning onto an empty folder: the same container and companion files,
  // the same info output, nothing at the root but the stick folder.
  fs::path target = path("zweiter");
  fs::create_directories(target);
  Outcome c = run({"clone", container.string(), target.string()});
  ASSERT_EQ(c.status, 0) << c;
  EXPECT_EQ(c.err, "");
  const fs::path copy = target / ".trelk" / "Stick-103.strovo";
  EXPECT_EQ(c.out, "{\"ok\":true,\"uuid\":\"" + uuid + "\",\"container\":\"" + copy.string() + "\"}\n");
  EXPECT_EQ(Names(target), std::set<std::string>{".trelk/"});
  // A clone takes the files of the stick folder but not andere-systeme; the programs at the root
  // stay behind too.
  EXPECT_EQ(Names(target / ".trelk"), (std::set<std::string>{"Stick-103.strovo", "hinweis.json", "logo.png",
                                                             "vault.ico", "LIESMICH.txt"}));
  for (std::string f : {"Stick-103.strovo", "hinweis.json", "logo.png", "vault.ico", "LIESMICH.txt"})
    EXPECT_EQ(ReadFile(target / ".trelk" / f), ReadFile(drive / ".trelk" / f)) << f;
  Outcome infoA = run({"info", container.string()}), infoB = run({"info", copy.string()});
  EXPECT_EQ(infoA.status, 0) << infoA;
  // Equal output means the copy keeps the UUID and the attempt counter. The two successful
  // openings above have left that counter at 0.
  EXPECT_EQ(infoA, infoB);
  EXPECT_EQ(infoA.out, "Stick-UUID:   " + uuid + "\nFehlversuche: 0 von 10\n");
}

// Where each program lands depends on -systems: those for the chosen systems go to the root, the
// others to andere-systeme. Each case compares whole folder listings, so a surplus file fails as
// surely as a missing one.
TEST_F(Provision, LayoutsForTheChosenSystems) {
  WriteFile(path("icon.ico"), "ICO");
  // Called only to create the folder; the cases pass its path themselves.
  payload();
  struct Case {
    std::string systems;
    bool withPayload;
    std::set<std::string> root;
    std::set<std::string> stick;
    std::set<std::string> andere;
    std::string hidden;
  } cases[] = {
      // Linux only: the other programs move away, no autorun.inf even with -icon.
      {"linux", true,
       {"Entsperren-Linux", "LIESMICH.txt", ".trelk/", ".hidden"},
       {"vault.strovo", "hinweis.json", "LIESMICH.txt", "andere-systeme/"},
       {"Entsperren-Windows.exe", "Trelk Vault.app/"},
       ".trelk\n"},
      {"alle", true,
       {"Entsperren-Windows.exe", "Entsperren-Linux", "Trelk Vault.app/", "LIESMICH.txt", ".trelk/", ".hidden",
        "autorun.inf"},
       {"vault.strovo", "hinweis.json", "LIESMICH.txt", "vault.ico"},
       {},
       ".trelk\nautorun.inf\n"},
      // An empty drive, an empty payload and no icon.
      {"windows", false, {".trelk/", ".hidden"}, {"vault.strovo", "hinweis.json"}, {}, ".trelk\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systems);
    // Nothing creates this folder beforehand, so each case also shows that provision makes a
    // missing drive folder.
    fs::path drive = path("drive" + std::to_string(n++));
    fs::path empty = path("leer");
    // The folder must exist even though it is empty: a payload path that is not there is an error,
    // as FailureLines checks.
    fs::create_directories(empty);
    std::vector<std::string> args = {"-drive", drive.string(), "-systems", c.systems, "-payload",
                                     c.withPayload ? path("payload").string() : empty.string()};
    if (c.withPayload) args.insert(args.end(), {"-icon", "icon.ico"});
    auto j = provision(args);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(Names(drive), c.root);
    EXPECT_EQ(Names(drive / ".trelk"), c.stick);
    // An empty set means that the subfolder itself must be absent, which the comparison of the
    // stick listing has already shown.
    if (!c.andere.empty()) {
      EXPECT_EQ(Names(drive / ".trelk" / "andere-systeme"), c.andere);
    }
    EXPECT_EQ(ReadFile(drive / ".hidden"), c.hidden);
    EXPECT_EQ(j["container"], (drive / ".trelk" / "vault.strovo").string());
  }
}

// The container is named after the sanitized label, while the result line keeps the label as
// typed. "Über Äpfel!" loses Ü, Ä and the exclamation mark, and its space becomes a hyphen:
// ber-pfel. When nothing remains, as with "!!!" or no label, the name is vault.
TEST_F(Provision, LabelsToFileNames) {
  struct {
    std::vector<std::string> label;
    std::string file;
    std::string jsonLabel;
  } cases[] = {
      {{"-label", "Über Äpfel!"}, "ber-pfel.strovo", "Über Äpfel!"},
      {{"-label=!!!"}, "vault.strovo", "!!!"},
      {{}, "vault.strovo", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path drive = path("d" + std::to_string(n++));
    std::vector<std::string> args = {"-drive", drive.string()};
    args.insert(args.end(), c.label.begin(), c.label.end());
    Outcome o;
    auto j = provision(args, &o);
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["container"], (drive / ".trelk" / c.file).string());
    EXPECT_EQ(j["label"], c.jsonLabel);
    EXPECT_NE(o.out.find("\"label\":\"" + c.jsonLabel + "\""), std::string::npos) << o;  // raw UTF-8
    EXPECT_TRUE(fs::is_regular_file(drive / ".trelk" / c.file)) << c.file;
    // Without payload, icon or logo the stick folder holds just these two files.
    EXPECT_EQ(Names(drive / ".trelk"), (std::set<std::string>{c.file, "hinweis.json"}));
  }
}

// Checks how -pwtype, -password, -failmax and -hardlock act together, both in the result line and
// in the stored header.
TEST_F(Provision, PasswordTypesAndAttemptLimits) {
  struct Case {
    std::vector<std::string> args;
    std::string password;  // a pattern
    int bits;
    int failAction;
    std::uint32_t failMax;
  } cases[] = {
      // A given password is used as it is; the type still sets the figure.
      {{"-password", "geheim <&> \"x\"", "-pwtype", "ziffern"}, "geheim <&> \"x\"", 53, 0, 10},
      {{"-pwtype", "ziffern"}, "[0-9]{4}-[0-9]{4}-[0-9]{4}-[0-9]{4}", 53, 0, 10},
      {{"-pwtype", "worte", "-failmax", "3"}, "([A-Z][a-z]+-){5}[0-9]{2}", 44, 0, 3},
      {{"-pwtype", "geburtstag", "-birthdate", "01.01.1970"}, "01011970-[0-9]{6}", 34, 1, 5},
      // The birthday types switch to locking even with a given password.
      {{"-pwtype", "geburtstag-pur", "-password", "1234", "-failmax", "7"}, "1234", 14, 1, 7},
      {{"-hardlock"}, "[a-km-zA-HJ-NP-Z2-9!@#$%*_-]{16}", 96, 1, 5},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::path drive = path("p" + std::to_string(n++));
    std::vector<std::string> args = {"-drive", drive.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto j = provision(args);
    ASSERT_TRUE(j.is_object());
    const std::string pw = j["password"];
    // The given passwords serve as their own patterns, which works because they contain no regex
    // metacharacters.
    EXPECT_TRUE(std::regex_match(pw, std::regex(c.password))) << pw;
    // The figure follows the type and is rounded down. For worte, five words out of 198 give about
    // 38.15 bits and two digits 6.64, together 44.79, reported as 44.
    EXPECT_EQ(j["entropie_bits"], c.bits);
    EXPECT_EQ(j["company_slot"], false);
    auto h = ReadHeader(drive / ".trelk" / "vault.strovo");
    EXPECT_EQ(h.failAction, c.failAction);
    // An explicit -failmax wins, as 7 and 3 show. Without one the limit is 10, or 5 when the stick
    // locks (action 1).
    EXPECT_EQ(h.failMax, c.failMax);
    // n was already raised for the drive name, so 1 means the first case. One opening is enough
    // here, since each costs a key derivation.
    if (n == 1) {  // the given password opens the container
      auto v = vault::Open(drive / ".trelk" / "vault.strovo", pw, false);
      EXPECT_TRUE(v.ok());
    }
  }
}

// Content given to provision must reach the container even though -readonly bars later changes.
TEST_F(Provision, ReadOnlyWithContent) {
  fs::path drive = path("drive");
  WriteFile(path("brief.txt"), "Sehr geehrte Damen und Herren");
  auto j = provision({"-drive", drive.string(), "-readonly", "-content", "brief.txt", "-password", "lesen-only"});
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["readonly"], true);
  const fs::path container = drive / ".trelk" / "vault.strovo";
  // Bit 0 of the flags marks a read-only container; masking leaves the other bits out of the
  // check.
  EXPECT_EQ(ReadHeader(container).flags & 1, 1);
  auto v = vault::Open(container, "lesen-only", false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE((*v)->ReadOnly());
  EXPECT_EQ(CliTest::contents(**v),
            (std::vector<std::pair<std::string, std::string>>{{"brief.txt", "Sehr geehrte Damen und Herren"}}));
}

TEST_F(Provision, FailureLines) {
  // No -drive: main's error line, no JSON, nothing written.
  Outcome o = run({"provision", "-label", "x"});
  EXPECT_EQ(o, (Outcome{"", "Fehler: -drive fehlt\n", 1}));

  // A bad birth date: one JSON line with the generator's message, no drive.
  o = run({"provision", "-drive", path("d1").string(), "-pwtype", "geburtstag", "-birthdate", "32.01.1970"});
  expectFailure(o, "32.01.1970 ist kein gültiges Datum — erwartet wird TTMMJJJJ, z.B. 01.01.1970");
  o = run({"provision", "-drive", path("d1").string(), "-pwtype", "geburtstag-pur", "-birthdate", "1.1.1970"});
  expectFailure(o,
                "Geburtsdatum braucht acht Ziffern im Format TTMMJJJJ — mit oder ohne Punkte, also 01.01.1970 oder "
                "01011970");
  // Neither date error has created the drive folder, so the password is settled before anything is
  // written.
  EXPECT_FALSE(fs::exists(path("d1")));

  // A payload folder that is not there.
  o = run({"provision", "-drive", path("d2").string(), "-payload", path("fehlt").string()});
  ASSERT_EQ(o.status, 1) << o;
  auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["ok"], false);
  // rfind with position 0 tests for a prefix: it can only match at the start. The text after the
  // prefix is checked just for the path, so its exact wording stays free.
  EXPECT_EQ(std::string(j["error"]).rfind("Entsperr-Programme konnten nicht kopiert werden: ", 0), 0u) << o;
  EXPECT_NE(std::string(j["error"]).find(path("fehlt").string()), std::string::npos) << o;

  // A drive whose stick folder cannot be made.
  WriteFile(path("datei"), "kein Ordner");
  o = run({"provision", "-drive", path("datei").string()});
  ASSERT_EQ(o.status, 1) << o;
  // A regular file stands where the drive folder should be, so creating .trelk below it fails. The
  // message names the file itself and adds the system's reason.
  EXPECT_NE(o.out.find("\"error\":\"Anlegen des Ordners fehlgeschlagen: " + path("datei").string() + " (Not a directory)\"}"), std::string::npos) << o;
}

TEST_F(Provision, UsedStickIsRefusedWithNothingWritten) {
  // A stick that holds a container already: a second one beside it would
  // leave the unlock program opening either. The first name in byte order
  // is the one named, as the unlock program would take it.
  fs::path drive = path("drive");
  WriteFile(drive / ".trelk" / "b.strovo", "alt b");
  // 'B' (0x42) sorts before 'b' (0x62), so this is the name the message must carry. The two are
  // separate files only on a case-sensitive file system.
  WriteFile(drive / ".trelk" / "B.strovo", "alt B");
  WriteFile(drive / ".trelk" / "hinweis.json", "{}");
  WriteFile(drive / "notiz.txt", "bleibt");
  // A snapshot to compare after the refused run. The payload lies outside the drive, so creating
  // it does not disturb the comparison.
  const auto before = clitest::Tree(drive);
  Outcome o = run({"provision", "-drive", drive.string(), "-payload", payload().string(), "-label", "neu"});
  expectFailure(o, "auf dem Stick liegt schon ein Container: " + (drive / ".trelk" / "B.strovo").string() +
                       " \u2014 nichts geschrieben. Zum Neueinrichten den Stick zuerst leeren.");
  EXPECT_EQ(clitest::Tree(drive), before);

  // Emptied, the same stick is provisioned.
  fs::remove_all(drive / ".trelk");
  // notiz.txt is still there: a stick counts as used because of a container, not because of other
  // files.
  auto j = provision({"-drive", drive.string(), "-label", "neu"});
  EXPECT_EQ(j["ok"], true);
}

TEST_F(Provision, UnreadableContentStopsTheRunAndLeavesItsWork) {
  fs::path drive = path("drive");
  WriteFile(path("a.txt"), "A");
  // The files are added in the order given, so a.txt is already inside when fehlt.txt fails. The
  // password is set by hand because the failure line gives none, and the container is opened with
  // it below.
  Outcome o = run({"provision", "-drive", drive.string(), "-password", "pw-1234567", "-content", "a.txt,fehlt.txt"});
  ASSERT_EQ(o.status, 1) << o;
  EXPECT_EQ(o.err, "");
  auto j = nlohmann::json::parse(o.out);
  const std::string err = j["error"];
  EXPECT_EQ(err.rfind("Datei nicht lesbar: ", 0), 0u) << err;
  EXPECT_NE(err.find("fehlt.txt"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  // The error text is put into an otherwise default result and encoded again. A match proves that
  // UUID, recovery key and password stay empty although the container exists.
  strovo::provisionResult r;
  r.Error = err;
  EXPECT_EQ(o.out, strovo::provisionJSON(r) + "\n");

  // The container with the file added before, and the notice, stay.
  EXPECT_TRUE(fs::exists(drive / ".trelk" / "hinweis.json"));
  auto v = vault::Open(drive / ".trelk" / "vault.strovo", "pw-1234567", false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(CliTest::contents(**v), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "A"}}));
}

// A content file is stored under the last element of its path, whichever
// separator the administrator typed, as add stores it ("x\y.txt" is a
// file in folder x on Windows and a file of that name elsewhere).
TEST_F(Provision, ContentStoredUnderItsFinalElement) {
  fs::path drive = path("drive");
#ifdef _WIN32
  WriteFile(path("x/y.txt"), "Y");
#else
  // Outside Windows the backslash is an ordinary character, so this is one file called x\y.txt and
  // no folder x is made.
  WriteFile(path("x\\y.txt"), "Y");
#endif
  auto j = provision({"-drive", drive.string(), "-password", "pw-1234567", "-content", "x\\y.txt"});
  ASSERT_EQ(j["ok"], true) << j.dump();
  auto v = vault::Open(drive / ".trelk" / "vault.strovo", "pw-1234567", false);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The name is cut at the backslash even where the file system does not treat it as a separator.
  EXPECT_EQ(CliTest::contents(**v), (std::vector<std::pair<std::string, std::string>>{{"y.txt", "Y"}}));
}

// A command line that cannot be parsed ends with status 2 and the usage text, whereas a run that
// fails later ends with 1. Asking for help is no error and ends with 0.
TEST_F(Provision, FlagErrorsAndHelp) {
  Outcome o = run({"provision", "-drive", "x", "-nope"});
  EXPECT_EQ(o.status, 2) << o;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("flag provided but not defined: -nope\nUsage of provision:\n", 0), 0u) << o;

  // -drive is missing as well, but the bad number is reported: flags are parsed before required
  // ones are checked.
  o = run({"provision", "-failmax", "viele"});
  EXPECT_EQ(o.status, 2) << o;
  EXPECT_EQ(o.err.rfind("invalid value \"viele\" for flag -failmax: parse error\nUsage of provision:\n", 0), 0u) << o;

  // Flags are listed alphabetically; a default is shown only where it is not empty, zero or false,
  // here for -pwtype and -systems.
  const std::string listing =
      "Usage of provision:\n"
      "  -birthdate string\n    \tGeburtsdatum TTMMJJJJ, nur bei -pwtype geburtstag\n"
      "  -brandlogo string\n    \tPfad zu einem Logo (PNG), wird auf den Stick kopiert\n"
      "  -brandname string\n    \tFirmenname für den Entsperr-Bildschirm\n"
      "  -companykey string\n    \tFirmen-Masterkey für Slot 2 (optional)\n"
      "  -content string\n    \tDateien, die gleich mit hineinkommen (kommagetrennt). Bei -readonly der einzige "
      "Weg.\n"
      "  -drive string\n    \tZielverzeichnis bzw. Laufwerk, z.B. E:\\\n"
      "  -failmax int\n    \tFehlversuche bis zur Sperre (0 = Standard)\n"
      "  -hardlock\n    \tNach Fehlversuchen nur sperren statt löschen (Recovery-Key bleibt gültig)\n"
      "  -icon string\n    \tPfad zu einer .ico für das Laufwerkssymbol\n"
      "  -label string\n    \tBeschriftung, z.B. \"Stick 103\"\n"
      "  -notice string\n    \tZusätzlicher Hinweistext beim Entsperren\n"
      "  -owner string\n    \tEigentümer, wird beim Entsperren angezeigt\n"
      "  -password string\n    \tPasswort (leer = wird erzeugt)\n"
      "  -payload string\n    \tOrdner mit den Entsperr-Programmen\n"
      "  -pwtype string\n    \tArt des erzeugten Passworts: stark, worte, ziffern oder geburtstag (default "
      "\"stark\")\n"
      "  -readonly\n    \tSchreibgeschützt: Empfänger kann lesen, aber nichts ändern\n"
      "  -systems string\n    \tFür welche Systeme der Stick gedacht ist: windows, macos, linux (kommagetrennt, "
      "oder alle) (default \"windows\")\n";
  for (std::string h : {"-h", "--help"}) {
    o = run({"provision", h});
    EXPECT_EQ(o, (Outcome{"", listing, 0})) << h;
  }
  // This covers the first run too: its -drive x came before the unknown flag, yet no folder x was
  // made.
  EXPECT_EQ(Names(dir_), std::set<std::string>{});  // nothing written anywhere
}

}  // namespace

#endif  // _WIN32
