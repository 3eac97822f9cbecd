// Writes that the medium cannot take are refused before anything is
// written: a small tmpfs stands in for a nearly full stick.
#ifndef _WIN32
#include <sys/mount.h>

#include "strovo/cli.h"

namespace clitest {
namespace {

class Room : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    mnt_ = path("stick");
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "no tmpfs mount here (needs root)";
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
    CliTest::TearDown();
  }
  fs::path mnt_;
  bool mounted_ = false;
};

TEST_F(Room, WhatDoesNotFitIsRefusedUpFrontWithNothingWritten) {
  // 6 MiB of files against a medium of 4 MiB.
  WriteFile(path("gross/a.bin"), vault_test::pattern(2 << 20, 1));
  WriteFile(path("gross/b.bin"), vault_test::pattern(4 << 20, 2));
  WriteFile(path("payload/Entsperren-Windows.exe"), vault_test::pattern(6 << 20, 3));
  // A container with one small file, already on the stick.
  fs::path c = mnt_ / "c.strovo";
  {
    auto made = vault::Create(c, "pw", Cheap());
    ASSERT_TRUE(made.ok()) << made.error().message();
    add(*made->vault, "klein.txt", "klein");
    ASSERT_TRUE(made->vault->Close().ok());
  }
  const std::string before = ReadFile(c);

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string says;  // in standard error or the JSON line
  } cases[] = {
      {"add", {"add", c.string(), "pw", path("gross/a.bin").string(), path("gross/b.bin").string()},
       "Fehler: Nicht genug Platz auf dem Datenträger für " + c.string() + ": es fehlen "},
      {"pack", {"pack", path("gross").string(), (mnt_ / "p.strovo").string(), "pw"},
       "Fehler: Nicht genug Platz auf dem Datenträger für " + (mnt_ / "p.strovo").string() + ": es fehlen "},
      {"provision", {"provision", "-drive", mnt_.string(), "-payload", path("payload").string()},
       "\"error\":\"Nicht genug Platz auf dem Datenträger für "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Outcome o = run(k.args);
    EXPECT_EQ(o.status, 1) << o;
    EXPECT_NE((o.err + o.out).find(k.says), std::string::npos) << o;
    EXPECT_NE((o.err + o.out).find("frei "), std::string::npos) << o;
    EXPECT_EQ(Names(mnt_), (std::set<std::string>{"c.strovo"}));
    EXPECT_EQ(ReadFile(c), before);
  }

  // What fits still goes in.
  Outcome o = run({"add", c.string(), "pw", path("gross/a.bin").string()});
  EXPECT_EQ(o.status, 0) << o;
}

}  // namespace
}  // namespace clitest
#endif  // _WIN32
