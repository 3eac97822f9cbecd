// Argon2: RFC 9106 answers, refusals and memory that cannot be had. The
// comparisons with an independent implementation are in crosscheck_test.cc.
#include "crypto/argon2.h"

#include <gtest/gtest.h>

#include "util.h"

namespace {

using strovo::Bytes;
using testutil::Fill;
using testutil::ToHex;

struct Rfc9106Case {
  argon2::Type type;
  const char* tag;
};

// RFC 9106, sections 5.1 to 5.3: t = 3, m = 32, p = 4, T = 32, with secret
// and associated data.
TEST(Argon2, Rfc9106Vectors) {
  testutil::ForEachArgon2Engine([] {
  for (auto c : {Rfc9106Case{argon2::kArgon2d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
                 Rfc9106Case{argon2::kArgon2i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
                 Rfc9106Case{argon2::kArgon2id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"}}) {
    auto key = argon2::deriveKey(c.type, Fill(32, 1), Fill(16, 2), Fill(8, 3), Fill(12, 4), 3, 32, 4, 32);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(ToHex(key->view()), c.tag) << "type " << c.type;
  }
  });
}

TEST(Argon2, IDKeyIsArgon2idWithoutSecretOrData) {
  Bytes pw = Fill(5, 'p'), salt = Fill(32, 's');
  auto a = argon2::IDKey(pw, salt, 1, 64, 2, 32);
  auto b = argon2::deriveKey(argon2::kArgon2id, pw, salt, {}, {}, 1, 64, 2, 32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ToHex(a->view()), ToHex(b->view()));
  EXPECT_EQ(a->size(), 32u);
  auto c = argon2::deriveKey(argon2::kArgon2i, pw, salt, {}, {}, 1, 64, 2, 32);
  EXPECT_NE(ToHex(a->view()), ToHex(c->view()));
}

TEST(Argon2, RefusalOrder) {
  auto message = [](std::uint32_t t, std::uint8_t p) {
    try {
      (void)argon2::IDKey(Fill(4, 1), Fill(16, 2), t, 64, p, 32);
    } catch (const argon2::CallerError& e) {
      return std::string(e.what());
    }
    return std::string("no refusal");
  };
  EXPECT_EQ(message(0, 0), "argon2: number of rounds too small");
  EXPECT_EQ(message(0, 1), "argon2: number of rounds too small");
  EXPECT_EQ(message(1, 0), "argon2: parallelism degree too low");
  EXPECT_THROW((void)argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, 64, 1, 0), argon2::CallerError);
}

// 4 TiB cannot be had anywhere this runs; the derivation must say so instead
// of ending the process.
TEST(Argon2, ImpossibleMemoryIsAnError) {
  EXPECT_FALSE(argon2::MemoryAvailable(UINT32_MAX, 4));
  auto key = argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, UINT32_MAX, 4, 32);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error().message().find("argon2:"), std::string::npos) << key.error().message();

  EXPECT_TRUE(argon2::MemoryAvailable(64, 1));
  EXPECT_TRUE(argon2::MemoryAvailable(65536, 4));
  EXPECT_FALSE(argon2::MemoryAvailable(64, 0));
}

TEST(Argon2, LowMemoryIsRaisedToEightBlocksPerLane) {
  // m = 5 with 2 lanes runs on 16 blocks, but H0 carries 5: the result
  // differs from m = 16 and from every other small m.
  auto k5 = argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, 5, 2, 32);
  auto k6 = argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, 6, 2, 32);
  auto k16 = argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, 16, 2, 32);
  auto k0 = argon2::IDKey(Fill(4, 1), Fill(16, 2), 1, 0, 2, 32);
  ASSERT_TRUE(k5.ok() && k6.ok() && k16.ok() && k0.ok());
  EXPECT_NE(ToHex(k5->view()), ToHex(k16->view()));
  EXPECT_NE(ToHex(k5->view()), ToHex(k6->view()));
  EXPECT_NE(ToHex(k0->view()), ToHex(k5->view()));
}

}  // namespace
