// verify and compact, run as the real program.
#ifndef _WIN32
#include "cli.h"
#include "vault/internal.h"

namespace clitest {
namespace {

using vault_test::pattern;

class MaintainTest : public CliTest {
 protected:
  // Three files; gives their IDs.
  std::vector<std::string> fill(const std::string& rel) {
    auto c = vault::Create(path(rel), "pw-12345678", Cheap());
    EXPECT_TRUE(c.ok());
    std::vector<std::string> ids;
    ids.push_back(add(*c->vault, "eins.txt", pattern(3000, 1)).ID);
    // Two full chunks of 1 MiB and a last one of 5 bytes, so the tests can damage a middle chunk
    // and count the overhead of three.
    ids.push_back(add(*c->vault, "zwei.bin", pattern(2 * 1048576 + 5, 2)).ID);
    ids.push_back(add(*c->vault, "drei.txt", "drei").ID);
    // Closed here because the tests go on with the real program, which opens the container on its
    // own.
    EXPECT_TRUE(c->vault->Close().ok());
    return ids;
  }
};

TEST_F(MaintainTest, VerifyWholeAndDamaged) {
  auto ids = fill("c.strovo");
  EXPECT_EQ(run({"verify", "c.strovo", "pw-12345678"}),
            (Outcome{"Gepr\u00fcft: 3 Dateien, " + std::to_string(3000 + 2 * 1048576 + 5 + 4) +
                         " Byte \u2014 alles in Ordnung.\n",
                     "", 0}));
  // One bit of the second chunk of zwei.bin.
  auto v = vault::Open(path("c.strovo"), "pw-12345678", false);
  ASSERT_TRUE(v.ok());
  // zwei.bin was added second, hence index 1. Each stored chunk takes 16 bytes more than its data,
  // so adding 1048576 + 16 skips the first chunk, and 100 more lands inside the second.
  std::int64_t off = (*v)->List()[1].Offset + 1048576 + 16 + 100;
  v->reset();
  {
    // Opening for both reading and writing keeps the file's content; writing alone would truncate
    // it.
    std::fstream f(path("c.strovo"), std::ios::binary | std::ios::in | std::ios::out);
    f.seekg(off);
    char c = 0;
    f.read(&c, 1);
    // XOR with 1 changes the byte whatever its value was, so the damage cannot turn out to be a
    // no-op.
    c ^= 1;
    // The read moved the shared file position on by one. Without this seek the write would hit the
    // next byte.
    f.seekp(off);
    f.write(&c, 1);
  }
  // Verify carries on past the damaged file and still counts all three. The finding goes to
  // stdout, the final error to stderr.
  EXPECT_EQ(run({"verify", "c.strovo", "pw-12345678"}),
            (Outcome{"besch\u00e4digt: zwei.bin (strovo: Daten besch\u00e4digt oder manipuliert)\n"
                     "Gepr\u00fcft: 3 Dateien, davon 1 besch\u00e4digt.\n",
                     "Fehler: strovo: Daten besch\u00e4digt oder manipuliert\n", 1}));
  // A damaged index: the container does not open.
  {
    std::fstream f(path("c.strovo"), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4096 + 20);
    f.write("xx", 2);
  }
  EXPECT_EQ(run({"verify", "c.strovo", "pw-12345678"}),
            (Outcome{"", "Fehler: strovo: Daten besch\u00e4digt oder manipuliert\n", 1}));
  EXPECT_EQ(run({"verify", "c.strovo", "falsch"}).status, 1);
}

TEST_F(MaintainTest, CompactFreesTheSpaceOfDeletedFiles) {
  auto ids = fill("c.strovo");
  {
    // The block ends the vault's lifetime, so the deletion is finished before the file is measured
    // and compacted.
    auto v = vault::Open(path("c.strovo"), "pw-12345678", false);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE((*v)->Delete(ids[1]).ok());
  }
  // The three chunks of zwei.bin with 16 extra bytes each: 2097157 + 48 = 2097205.
  const std::int64_t freed = 2 * 1048576 + 5 + 3 * 16;
  // Measured after the deletion, so the difference below is the work of compact alone.
  const auto before = static_cast<std::int64_t>(fs::file_size(path("c.strovo")));
  EXPECT_EQ(run({"compact", "c.strovo", "pw-12345678"}),
            (Outcome{"Freigegeben: " + std::to_string(freed) + " Byte\n", "", 0}));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path("c.strovo"))), before - freed);
  EXPECT_EQ(run({"extract", "c.strovo", "pw-12345678", "aus"}).status, 0);
  EXPECT_EQ(ReadFile(path("aus/eins.txt")), pattern(3000, 1));
  EXPECT_EQ(ReadFile(path("aus/drei.txt")), "drei");
  // A second run finds nothing more to free and still succeeds.
  EXPECT_EQ(run({"compact", "c.strovo", "pw-12345678"}), (Outcome{"Freigegeben: 0 Byte\n", "", 0}));
  // A read-only container refuses.
  auto o = Cheap();
  o.ReadOnly = true;
  makeContainer("ro.strovo", "pw-12345678", {}, o);
  EXPECT_EQ(run({"compact", "ro.strovo", "pw-12345678"}),
            (Outcome{"", "Fehler: strovo: dieser Container ist schreibgesch\u00fctzt\n", 1}));
}

}  // namespace
}  // namespace clitest
#endif
