// Finding the container, the user's wording of unlock errors, the file-name
// escaping of downloads, the token and the end signal.
#include <set>

#include "helpers.h"
#include "unlock/locate.h"

namespace unlocktest {
namespace {

// Each row gets its own temp folder, so no file of one row can answer for another. Locate is
// called with an empty flag, which leaves the choice to the search. An ASSERT that fails leaves
// the whole test, so the rows after it do not run.
TEST(Locate, Cases) {
  struct Case {
    const char* name;
    // Entries such as prog/x are there so that the folder exists; they do not end in .strovo and
    // so cannot be found themselves.
    std::vector<std::string> files;  // relative to the temp folder
    std::string programDir, workDir;  // relative; "-" for none
    std::string want;                 // relative; empty for not found
  };
  // The climb stops after three parents. From stick/app/Contents/MacOS the parents are Contents,
  // app and stick, so stick/.trelk is still reached; from stick/a/b/c/d the folder stick is the
  // fourth and is not. Byte order puts B (0x42) before a (0x61), whatever the user's language
  // would sort.
  const Case cases[] = {
      {"beside the program", {"stick/.trelk/a.strovo"}, "stick", "-", "stick/.trelk/a.strovo"},
      {"directly beside the program", {"stick/a.strovo"}, "stick", "-", "stick/a.strovo"},
      {".trelk before direct", {"stick/.trelk/z.strovo", "stick/a.strovo"}, "stick", "-", "stick/.trelk/z.strovo"},
      {"byte order", {"stick/.trelk/a.strovo", "stick/.trelk/B.strovo"}, "stick", "-", "stick/.trelk/B.strovo"},
#ifndef _WIN32
      // Windows folds the case of names: the two would be one file there.
      {"A before a", {"stick/.trelk/a.strovo", "stick/.trelk/A.strovo"}, "stick", "-", "stick/.trelk/A.strovo"},
#endif
      {"upper-case extension", {"stick/.trelk/X.STROVO"}, "stick", "-", ""},
      {"a folder counts too", {"stick/.trelk/d.strovo/inner"}, "stick", "-", "stick/.trelk/d.strovo"},
      {"three levels up", {"stick/.trelk/a.strovo", "stick/app/Contents/MacOS/x"}, "stick/app/Contents/MacOS", "-",
       "stick/.trelk/a.strovo"},
      {"four levels up", {"stick/.trelk/a.strovo", "stick/a/b/c/d/x"}, "stick/a/b/c/d", "-", ""},
      {"not directly in a parent", {"stick/a.strovo", "stick/app/x"}, "stick/app", "-", ""},
      {"nearest parent first", {"stick/.trelk/a.strovo", "stick/p/.trelk/b.strovo", "stick/p/q/x"}, "stick/p/q", "-",
       "stick/p/.trelk/b.strovo"},
      {"working folder", {"work/.trelk/w.strovo", "prog/x"}, "prog", "work", "work/.trelk/w.strovo"},
      {"working folder direct", {"work/w.strovo", "prog/x"}, "prog", "work", "work/w.strovo"},
      {"program before working folder", {"work/w.strovo", "prog/.trelk/p.strovo"}, "prog", "work",
       "prog/.trelk/p.strovo"},
      {"no program folder", {"work/w.strovo"}, "-", "work", "work/w.strovo"},
      {"nothing anywhere", {"prog/x", "work/y"}, "prog", "work", ""},
      {"only the extension", {"stick/.trelk/.strovo"}, "stick", "-", "stick/.trelk/.strovo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& f : c.files) WriteFile(t.path() / f, "x");
    // Names that differ only in letter case are one file where the file
    // system folds case (Windows): such a case has nothing to tell there.
    bool folded = false;
    // Compares each pair once, by the file on disk rather than by the spelling of its path; on a
    // folding file system the second write went into the first file.
    for (std::size_t i = 0; i < c.files.size(); ++i)
      for (std::size_t j = 0; j < i; ++j) folded = folded || fs::equivalent(t.path() / c.files[i], t.path() / c.files[j]);
    if (folded) continue;
    // A "-" gives an empty path, not the temp folder itself: this is how Locate is told that the
    // folder is unknown.
    auto dir = [&](const std::string& rel) { return rel == "-" ? fs::path() : t.path() / rel; };
    auto got = unlock::Locate("", dir(c.programDir), dir(c.workDir));
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "kein verschlüsselter Container gefunden.\n"
                "Liegt dieses Programm auf dem Stick? Erwartet wird ein Ordner .trelk daneben.\n"
                "Andernfalls mit Pfad starten:  strovo-unlock -f PFAD");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, t.path() / c.want);
    }
  }
}

// A real container lies in both search folders, and the named path is relative and does not exist.
// Getting that path back shows that a given flag skips the search, is not checked for existence
// and is not made absolute.
TEST(Locate, FlagIsTakenUnchanged) {
  TempDir t;
  WriteFile(t.path() / ".trelk/a.strovo", "x");
  auto got = unlock::Locate("gibt/es/nicht.strovo", t.path(), t.path());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, fs::path("gibt/es/nicht.strovo"));
}

TEST(UserError, Wording) {
  EXPECT_EQ(unlock::UserError(vault::ErrWrongSecret), "Passwort stimmt nicht.");
  EXPECT_EQ(unlock::UserError(vault::ErrLocked),
            "Stick gesperrt: zu viele Fehlversuche. Nur noch über die Trelk-Vault-Verwaltung wiederherstellbar.");
  EXPECT_EQ(unlock::UserError(vault::ErrNotContainer), "Diese Datei ist kein Trelk-Vault-Container.");
  EXPECT_EQ(unlock::UserError(vault::ErrRecoveryOnly), "strovo: gesperrt — nur noch mit Recovery-Key zu öffnen");
  EXPECT_EQ(unlock::UserError(vault::ErrVersion), "strovo: nicht unterstützte Formatversion");
  // Told apart by identity: the same text made by hand is passed on.
  EXPECT_EQ(unlock::UserError(strovo::Error(vault::ErrWrongSecret.message)), vault::ErrWrongSecret.message);
}

// Escaping works on UTF-8 bytes, not on characters: Ü is the two bytes C3 9C and becomes %C3%9C,
// with upper-case digits. A space becomes %20 and a plus sign %2B, so neither can be mistaken for
// the other. The tilde is escaped too, though URLs allow it bare.
TEST(UrlEscape, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bericht (final).pdf", "Bericht%20%28final%29.pdf"},
      {"Übersicht.txt", "%C3%9Cbersicht.txt"},
      {"a~b.txt", "a%7Eb.txt"},
      {"Foto_01-neu.JPG", "Foto_01-neu.JPG"},
      {"a+b%c/d\\e\"f;g", "a%2Bb%25c%2Fd%5Ce%22f%3Bg"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(unlock::UrlEscape(in), out) << in;
}

TEST(Token, SixtyFourLowerHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = unlock::NewToken();
    ASSERT_TRUE(t.ok());
    // ASSERT rather than EXPECT: a token of the wrong length ends the test here.
    ASSERT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  // The set drops duplicates, so a single repeated token would leave 19.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(EndSignal, RaisedOnceFromManyThreads) {
  unlock::EndSignal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(10)));
  std::vector<std::thread> ts;
  // The eight calls to Raise race with each other and with Wait below; Wait has to return whether
  // it begins before or after the first of them.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { s.Raise(); });
  s.Wait();
  // Wait returns as soon as one thread has raised the signal, while others may still be using s.
  // They must be joined before s goes away, and destroying an unjoined std::thread would end the
  // program.
  for (auto& t : ts) t.join();
  EXPECT_TRUE(s.Raised());
  s.Raise();
  // With no time to wait, true can only come from the stored state: the signal stays raised after
  // Wait has seen it.
  EXPECT_TRUE(s.WaitFor(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace unlocktest
