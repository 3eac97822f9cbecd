// The stick layout and the copies behind provision and clone, on
// temporary folders that stand in for drives.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "strovo/cmd_util.h"
#include "strovo/stick.h"

namespace strovo {
namespace {

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, so
// comparing with non-empty text also proves that the file is there.
std::string lies(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes missing parent folders first and replaces an existing file whole, so a test can lay out a
// nested tree one file at a time.
void schreib(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Names at one folder level, folders marked with a trailing "/".
std::set<std::string> eintraege(const fs::path& dir) {
  // Directory iteration has no fixed order; the set makes the comparisons independent of it.
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir))
    s.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  return s;
}

// Gives each test its own empty folder under the system's temporary folder and removes it
// afterwards, whatever the test left in it.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time apart, and the test name tells whose folder it
    // is.
    root_ = fs::temp_directory_path() /
            ("strovo-stick-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST(SystemeLesen, Table) {
  using S = std::set<std::string>;
  // Names are split at commas, trimmed and matched whole, whatever their case. Unknown names are
  // dropped, and windows is the answer only when nothing is left: "linux,bsd" gives linux alone,
  // while "bsd" and "linuxx" give windows.
  struct {
    const char* in;
    S want;
  } cases[] = {
      {"windows", {"windows"}},
      {"Windows, MACOS", {"windows", "macos"}},
      {"linux,alle", {"windows", "macos", "linux"}},
      {"ALL", {"windows", "macos", "linux"}},
      {"darwin", {"macos"}},
      {"mac , win", {"macos", "windows"}},
      {"\tlinux\xc2\xa0", {"linux"}},  // Unicode white space is trimmed
      {"bsd", {"windows"}},
      {"", {"windows"}},
      {",,", {"windows"}},
      {"linux,bsd", {"linux"}},
      {"linuxx", {"windows"}},
  };
  for (const auto& c : cases) EXPECT_EQ(systemeLesen(c.in), c.want) << c.in;
}

TEST(Autorun, ExactBytesWithRawLabel) {
  // The label goes in as it stands, with no escaping of quotes, angle brackets or umlauts, and
  // each line ends in CR LF. An empty label keeps its line.
  EXPECT_EQ(AutorunText("Über <Äpfel> & \"x\""),
            "[autorun]\r\nicon=.trelk\\vault.ico\r\nlabel=Über <Äpfel> & \"x\"\r\n");
  EXPECT_EQ(AutorunText(""), "[autorun]\r\nicon=.trelk\\vault.ico\r\nlabel=\r\n");
}

class Aufraeumen : public TempDir {
 protected:
  // A drive as provision leaves it before clean-up: the payload copied to
  // the root and the stick folder made.
  fs::path drive() {
    fs::path d = root_ / "drive";
    schreib(d / "Entsperren-Windows.exe", "MZ windows");
    schreib(d / "Entsperren-Linux", "ELF linux");
    // The macOS program is a folder, so hiding it means moving a whole tree, unlike the two single
    // files above.
    schreib(d / "Trelk Vault.app" / "Contents" / "MacOS" / "Trelk Vault", "macho");
    schreib(d / "LIESMICH.txt", "Lies mich");
    schreib(d / "extra" / "Entsperren-Linux", "nested");  // not at the root: stays
    schreib(d / ".trelk" / "vault.strovo", "container");
    // The icon lies beside the drive, not in it, so it never shows up in the listings of the
    // drive's root.
    schreib(root_ / "vault.ico", "ICON");
    return d;
  }
};

TEST_F(Aufraeumen, LayoutPerSystems) {
  struct Case {
    const char* systems;
    std::set<std::string> visible;    // programs left at the root
    std::set<std::string> moved;      // in .trelk/andere-systeme
    bool autorun;
  } cases[] = {
      {"windows", {"Entsperren-Windows.exe"}, {"Entsperren-Linux", "Trelk Vault.app/"}, true},
      {"linux", {"Entsperren-Linux"}, {"Entsperren-Windows.exe", "Trelk Vault.app/"}, false},
      {"mac", {"Trelk Vault.app/"}, {"Entsperren-Windows.exe", "Entsperren-Linux"}, false},
      {"alle", {"Entsperren-Windows.exe", "Entsperren-Linux", "Trelk Vault.app/"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systems);
    // The case before has moved programs away, so each case starts from a freshly built drive.
    fs::remove_all(root_);
    fs::path d = drive();
    ASSERT_TRUE(aufraeumen(d, d / ".trelk", root_ / "vault.ico", "Stick 103", c.systems).ok());

    std::set<std::string> root = c.visible;
    // These stay at the root whichever systems are chosen; the readme is not hidden.
    root.insert({"LIESMICH.txt", "extra/", ".trelk/", ".hidden"});
    if (c.autorun) root.insert("autorun.inf");
    EXPECT_EQ(eintraege(d), root);

    // The readme is copied into the stick folder, not moved: it is expected here and at the root.
    std::set<std::string> stick = {"vault.strovo", "LIESMICH.txt"};
    if (c.autorun) stick.insert("vault.ico");
    // The folder for other systems is made only when a program goes into it; with "alle" it must
    // not exist.
    if (!c.moved.empty()) stick.insert("andere-systeme/");
    EXPECT_EQ(eintraege(d / ".trelk"), stick);
    if (!c.moved.empty()) {
      EXPECT_EQ(eintraege(d / ".trelk" / "andere-systeme"), c.moved);
    }

    // The list holds bare names, one to a line, without a slash for folders. The programs and the
    // readme stay out of it because the user is meant to see them.
    EXPECT_EQ(lies(d / ".hidden"), c.autorun ? ".trelk\nautorun.inf\nextra\n" : ".trelk\nextra\n");
    EXPECT_EQ(lies(d / "extra" / "Entsperren-Linux"), "nested");
    EXPECT_EQ(lies(d / ".trelk" / "LIESMICH.txt"), "Lies mich");
    if (c.autorun) {
      EXPECT_EQ(lies(d / "autorun.inf"), AutorunText("Stick 103"));
      EXPECT_EQ(lies(d / ".trelk" / "vault.ico"), "ICON");
    }
  }
  // The moved bundle keeps its contents.
  fs::remove_all(root_);
  fs::path d = drive();
  ASSERT_TRUE(aufraeumen(d, d / ".trelk", "", "", "windows").ok());
  EXPECT_EQ(lies(d / ".trelk" / "andere-systeme" / "Trelk Vault.app" / "Contents" / "MacOS" / "Trelk Vault"),
            "macho");
}

TEST_F(Aufraeumen, EmptyDriveAndEarlierHiddenList) {
  fs::path d = root_ / "leer";
  fs::create_directories(d / ".trelk");
  ASSERT_TRUE(aufraeumen(d, d / ".trelk", "", "", "").ok());
  // With nothing to move or copy, the list is the only thing added.
  EXPECT_EQ(eintraege(d), (std::set<std::string>{".trelk/", ".hidden"}));
  EXPECT_EQ(lies(d / ".hidden"), ".trelk\n");
  EXPECT_EQ(eintraege(d / ".trelk"), std::set<std::string>{});

  // A second run (and a list left by someone else) never names .hidden.
  schreib(d / ".hidden", ".hidden\nalt\n");
  schreib(d / "Zettel.txt", "z");
  schreib(d / "a b", "ab");
  ASSERT_TRUE(aufraeumen(d, d / ".trelk", "", "", "windows").ok());
  // The list is built afresh from what lies at the root, not appended to: "alt" from the earlier
  // list is gone. A name with a space stands unquoted on its line.
  EXPECT_EQ(lies(d / ".hidden"), ".trelk\nZettel.txt\na b\n");  // byte order: upper case first
}

TEST_F(Aufraeumen, MissingIconLeavesOutIconAndAutorun) {
  fs::path d = drive();
  // An icon that is not there is no error. Both files are left out even though windows is chosen,
  // since autorun.inf would point to an icon that does not exist.
  ASSERT_TRUE(aufraeumen(d, d / ".trelk", root_ / "fehlt.ico", "x", "windows").ok());
  EXPECT_FALSE(fs::exists(d / "autorun.inf"));
  EXPECT_FALSE(fs::exists(d / ".trelk" / "vault.ico"));
  EXPECT_EQ(lies(d / ".hidden"), ".trelk\nextra\n");
}

TEST_F(Aufraeumen, FailsWhenAProgramCannotBeMoved) {
  fs::path d = drive();
  // A regular file takes the name of the folder the programs would move into, so the move has to
  // fail and the message must name the path.
  schreib(d / ".trelk" / "andere-systeme", "a file in the way");
  Status st = aufraeumen(d, d / ".trelk", "", "", "windows");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("andere-systeme"), std::string::npos) << st.error().message();
}

TEST_F(TempDir, KopiereRefusesToCopyAFileOntoItself) {
  fs::path a = root_ / "a.strovo";
  schreib(a, "original bytes");
  fs::create_directories(root_ / "d");
  // One file under several spellings, and below through links where the system allows them.
  // Comparing path strings would miss these; the check has to ask whether both are the same file.
  std::vector<fs::path> same = {a, root_ / "." / "a.strovo", root_ / "d" / ".." / "a.strovo"};
  std::error_code ec;
  fs::create_hard_link(a, root_ / "d" / "hart.strovo", ec);
  if (!ec) same.push_back(root_ / "d" / "hart.strovo");
  fs::create_symlink(a, root_ / "d" / "weich.strovo", ec);  // may need privileges on Windows
  if (!ec) same.push_back(root_ / "d" / "weich.strovo");
  for (const fs::path& dst : same) {
    Status st = kopiere(a, dst);
    ASSERT_FALSE(st.ok()) << dst;
    EXPECT_EQ(st.error().message().rfind("Quelle und Ziel sind dieselbe Datei: ", 0), 0u) << st.error().message();
    // Opening the target for writing would cut the source to nothing, so the refusal must come
    // before that.
    EXPECT_EQ(lies(a), "original bytes");
  }
  ASSERT_TRUE(kopiere(a, root_ / "b").ok());
  EXPECT_EQ(lies(root_ / "b"), "original bytes");
  // An existing target is replaced whole.
  schreib(root_ / "c", "a much longer earlier content");
  // The earlier content has 29 bytes and the new one 14; without truncation 15 old bytes would
  // remain at the end.
  ASSERT_TRUE(kopiere(a, root_ / "c").ok());
  EXPECT_EQ(lies(root_ / "c"), "original bytes");
  EXPECT_FALSE(kopiere(root_ / "fehlt", root_ / "x").ok());
  // A copy that fails for want of a source must not leave an empty target behind.
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(TempDir, CopyTreeRecreatesTheTreeWithModes) {
  fs::path src = root_ / "payload", dst = root_ / "drive";
  schreib(src / "Entsperren-Linux", "ELF");
  fs::permissions(src / "Entsperren-Linux", fs::perms(0755));
  schreib(src / "b" / "c" / "d.txt", std::string(3 << 20, 'x'));  // more than one buffer
  // No file leads to this folder, so it arrives only if folders are copied in their own right.
  fs::create_directories(src / "leer");
  schreib(dst / "schon-da.txt", "bleibt");
  // The walk drives the copy: copyTree returns the visitor, which walk calls for what it finds in
  // the source.
  ASSERT_TRUE(walk(src, copyTree(src, dst)).ok());
  EXPECT_EQ(lies(dst / "Entsperren-Linux"), "ELF");
#ifndef _WIN32
  EXPECT_EQ(fs::status(dst / "Entsperren-Linux").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
#endif
  EXPECT_EQ(lies(dst / "b" / "c" / "d.txt").size(), 3u << 20);
  EXPECT_TRUE(fs::is_directory(dst / "leer"));
  EXPECT_EQ(lies(dst / "schon-da.txt"), "bleibt");

  // A missing source is the walk's error.
  Status st = walk(root_ / "fehlt", copyTree(root_ / "fehlt", dst));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("fehlt"), std::string::npos);
}

TEST_F(TempDir, CopyTreeRefusesATargetInsideTheSource) {
  fs::path src = root_ / "p";
  schreib(src / "a.txt", "a");
  // The source itself, a subfolder that does not exist yet, and a path that leads back to the
  // source once "." and ".." are resolved. A copy into its own source could meet its own output
  // during the walk.
  for (fs::path dst : {src, src / "sub", root_ / "p" / "." / "x" / ".."}) {
    Status st = walk(src, copyTree(src, dst));
    ASSERT_FALSE(st.ok()) << dst;
    EXPECT_NE(st.error().message().find("liegt im Quellordner"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(lies(src / "a.txt"), "a");
  // The refusal comes before any folder is made, so "sub" must not appear.
  EXPECT_EQ(eintraege(src), std::set<std::string>{"a.txt"});
}

TEST_F(TempDir, WalkOrder) {
  schreib(root_ / "w" / "b" / "z", "");
  schreib(root_ / "w" / "C", "");  // upper case sorts first
  schreib(root_ / "w" / "a", "");
  std::error_code ec;
  fs::create_directory_symlink(root_ / "w" / "b", root_ / "w" / "link", ec);  // not followed
  std::vector<std::string> seen;
  ASSERT_TRUE(walk(root_ / "w", [&](const fs::path& p, bool dir, const Error* err) -> Status {
                EXPECT_EQ(err, nullptr);
                seen.push_back(p.lexically_relative(root_).generic_string() + (dir ? "/" : ""));
                return Status::Ok();
              }).ok());
  // The starting folder comes first, a folder comes before its contents, and siblings follow byte
  // order, so "C" precedes "a".
  std::vector<std::string> want = {"w/", "w/C", "w/a", "w/b/", "w/b/z"};
  // The link is reported once, without a slash and so not as a folder, and "z" is not seen a
  // second time through it.
  if (!ec) want.push_back("w/link");
  EXPECT_EQ(seen, want);
}

// Folders on a stick are readable by all and writable by the owner only;
// folders that receive a container's files are the owner's alone.
TEST_F(TempDir, MakeDirsGivesEachKindItsAccess) {
  const struct {
    FolderAccess access;
    const char* sub;
    fs::perms want;
  } cases[] = {{FolderAccess::kShared, "s", fs::perms(0755)}, {FolderAccess::kOwner, "o", fs::perms(0700)}};
  for (const auto& c : cases) {
    const fs::path top = root_ / c.sub;
#ifndef _WIN32
    // With the mask cleared, the modes on disk are the ones MakeDirs asks for; a usual mask of 022
    // would make 0777 look like 0755. The old mask is put back before the assertion, which may
    // leave the test early.
    mode_t old = ::umask(0);
    // The empty last part gives the path a trailing separator, which must not upset the creation
    // of "y".
    Status st = MakeDirs(top / "y" / "", c.access);
    ::umask(old);
    ASSERT_TRUE(st.ok()) << c.sub;
    // The parent made on the way gets the same access as the folder asked for.
    EXPECT_EQ(fs::status(top).permissions(), c.want) << c.sub;
    EXPECT_EQ(fs::status(top / "y").permissions(), c.want) << c.sub;
#else
    ASSERT_TRUE(MakeDirs(top / "y" / "", c.access).ok());
    EXPECT_TRUE(fs::is_directory(top / "y"));
#endif
    // A folder that already exists counts as success.
    EXPECT_TRUE(MakeDirs(top, c.access).ok());
    schreib(top / "datei", "");
    // A regular file in the way is an error, both as a parent and as the target itself.
    EXPECT_FALSE(MakeDirs(top / "datei" / "sub", c.access).ok());
    EXPECT_FALSE(MakeDirs(top / "datei", c.access).ok());
  }
}

}  // namespace
}  // namespace strovo
