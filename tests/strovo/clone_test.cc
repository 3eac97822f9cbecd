// End-to-end tests of clone with cheap template containers; the run of
// a provisioned stick's container lies in provision_test.cc.
// They start the program with POSIX calls; the Windows build runs its own
// end-to-end script under wine.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <set>

#include "cli.h"
#include "strovo/provision.h"

namespace {

using clitest::Outcome;
using clitest::ReadFile;
using clitest::WriteFile;
namespace fs = std::filesystem;

using clitest::Names;

class Clone : public clitest::CliTest {
 protected:
  // A template folder: the container, a notice with a foreign uuid and an
  // extra key, and a logo; no icon and no read-me.
  fs::path vorlage() {
    fs::path t = path("vorlage/vault.strovo");
    fs::create_directories(t.parent_path());
    makeContainer("vorlage/vault.strovo", "passwort-123", {{"x.txt", "x"}});
    uuid_ = vault::Peek(t).uuid;
    WriteFile(path("vorlage/hinweis.json"), "{\"uuid\":\"falsch\",\"owner\":\"Erika\",\"extra\":null}");
    WriteFile(path("vorlage/logo.png"), "PNG");
    return t;
  }
  std::string okLine(const fs::path& copy) {
    return "{\"ok\":true,\"uuid\":\"" + uuid_ + "\",\"container\":\"" + copy.string() + "\"}\n";
  }
  std::string uuid_;
};

TEST_F(Clone, CopiesContainerAndCompanionsAndRewritesTheUuid) {
  fs::path t = vorlage();
  fs::path ziel = path("ziel");  // made by clone
  Outcome o = run({"clone", t.string(), ziel.string()});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, okLine(ziel / ".trelk" / "vault.strovo"));
  EXPECT_EQ(Names(ziel), std::set<std::string>{".trelk/"});
  EXPECT_EQ(Names(ziel / ".trelk"), (std::set<std::string>{"vault.strovo", "hinweis.json", "logo.png"}));
  EXPECT_EQ(ReadFile(ziel / ".trelk" / "vault.strovo"), ReadFile(t));
  EXPECT_EQ(ReadFile(ziel / ".trelk" / "hinweis.json"),
            "{\n  \"extra\": \"\",\n  \"owner\": \"Erika\",\n  \"uuid\": \"" + uuid_ + "\"\n}");
  // The notice beside the template is left as it was.
  EXPECT_EQ(ReadFile(path("vorlage/hinweis.json")), "{\"uuid\":\"falsch\",\"owner\":\"Erika\",\"extra\":null}");
  auto v = open("ziel/.trelk/vault.strovo", "passwort-123");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(contents(*v), (std::vector<std::pair<std::string, std::string>>{{"x.txt", "x"}}));
}

TEST_F(Clone, PayloadGoesToTheRootAsItIs) {
  fs::path t = vorlage();
  WriteFile(path("payload/Entsperren-Windows.exe"), "MZ");
  WriteFile(path("payload/Entsperren-Linux"), "ELF");
  WriteFile(path("payload/LIESMICH.txt"), "lies");
  WriteFile(path("payload/Trelk Vault.app/Contents/Info.plist"), "plist");
  fs::path ziel = path("ziel");
  fs::create_directories(ziel);
  Outcome o = run({"clone", t.string(), ziel.string(), path("payload").string()});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, okLine(ziel / ".trelk" / "vault.strovo"));
  // No clean-up: everything visible, no .hidden, no autorun.inf, no andere-systeme.
  EXPECT_EQ(Names(ziel), (std::set<std::string>{"Entsperren-Windows.exe", "Entsperren-Linux", "LIESMICH.txt",
                                                "Trelk Vault.app/", ".trelk/"}));
  EXPECT_EQ(ReadFile(ziel / "Trelk Vault.app" / "Contents" / "Info.plist"), "plist");
  EXPECT_EQ(Names(ziel / ".trelk"), (std::set<std::string>{"vault.strovo", "hinweis.json", "logo.png"}));

  // An empty payload argument copies nothing; an unreadable notice is no error.
  WriteFile(path("vorlage/hinweis.json"), "kaputt");
  fs::path ziel2 = path("ziel2");
  o = run({"clone", t.string(), ziel2.string(), ""});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(Names(ziel2), std::set<std::string>{".trelk/"});
  EXPECT_EQ(ReadFile(ziel2 / ".trelk" / "hinweis.json"), "kaputt");
}

TEST_F(Clone, PathsAreQuotedLikeGo) {
  fs::path t = vorlage();
  fs::path ziel = path("a\\b \"c\" Ä");
  Outcome o = run({"clone", t.string(), ziel.string()});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.out, "{\"ok\":true,\"uuid\":\"" + uuid_ + "\",\"container\":\"" + dir_.string() +
                       "/a\\\\b \\\"c\\\" Ä/.trelk/vault.strovo\"}\n");
}

TEST_F(Clone, Errors) {
  fs::path t = vorlage();
  WriteFile(path("text.strovo"), "nur Text");
  WriteFile(path("eine-datei"), "");

  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole standard error, or its start when it ends in "…"
  } cases[] = {
      {{path("fehlt.strovo").string(), path("z1").string()},
       "Fehler: Vorlage nicht gefunden: stat " + path("fehlt.strovo").string() + ": No such file or directory\n"},
      {{path("text.strovo").string(), path("z2").string()},
       "Fehler: die kopierte Datei ist kein gültiger Container\n"},
      {{t.string(), path("z3").string(), path("kein-payload").string()},
       "Fehler: Entsperr-Programme: Abfragen der Dateiangaben fehlgeschlagen: " + path("kein-payload").string() +
           " (No such file or directory)\n"},
      {{t.string(), path("eine-datei").string()},
       "Fehler: Anlegen des Ordners fehlgeschlagen: " + path("eine-datei").string() + " (Not a directory)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"clone"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = run(args);
    EXPECT_EQ(o, (Outcome{"", c.err, 1}));
  }
  // The refused copy stays where it was made.
  EXPECT_EQ(ReadFile(path("z2/.trelk/text.strovo")), "nur Text");
  EXPECT_FALSE(fs::exists(path("z1")));

  // Too few arguments: the usage text, status 2.
  for (std::vector<std::string> args : {std::vector<std::string>{"clone"}, {"clone", t.string()}}) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 2) << o;
    EXPECT_EQ(o.out.rfind("strovo — Trelk Vault Container-Werkzeug\n", 0), 0u) << o;
  }
}

TEST_F(Clone, UsedStickIsRefusedWithNothingWritten) {
  fs::path t = vorlage();
  fs::path ziel = path("stick");
  WriteFile(ziel / ".trelk" / "anderer.strovo", "ein anderer Container");
  WriteFile(path("payload/Entsperren-Linux"), "elf");
  const auto before = clitest::Tree(ziel);
  Outcome o = run({"clone", t.string(), ziel.string(), path("payload").string()});
  EXPECT_EQ(o, (Outcome{"",
                        "Fehler: auf dem Stick liegt schon ein Container: " + (ziel / ".trelk/anderer.strovo").string() +
                            " \u2014 nichts geschrieben. Zum Neueinrichten den Stick zuerst leeren.\n",
                        1}));
  EXPECT_EQ(clitest::Tree(ziel), before);
}

TEST_F(Clone, RefusesToCopyTheTemplateOntoItself) {
  // The template already lies in the target's stick folder, reached by
  // the same path and through a link to the target.
  fs::path ziel = path("stick");
  fs::create_directories(ziel / ".trelk");
  makeContainer("stick/.trelk/vault.strovo", "passwort-123");
  const std::string before = ReadFile(ziel / ".trelk" / "vault.strovo");
  fs::create_directory_symlink(ziel, path("link"));
  for (fs::path target : {ziel, path("link"), path("stick/.")}) {
    Outcome o = run({"clone", (ziel / ".trelk" / "vault.strovo").string(), target.string(), path("p").string()});
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Fehler: Vorlage und Kopie wären dieselbe Datei: ", 0), 0u) << o;
    EXPECT_EQ(ReadFile(ziel / ".trelk" / "vault.strovo"), before);
  }
  EXPECT_EQ(Names(ziel), std::set<std::string>{".trelk/"});  // nothing copied before the refusal
}

}  // namespace

#endif  // _WIN32
