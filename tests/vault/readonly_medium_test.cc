// A container on a write-protected medium: the handle knows it and refuses
// every change with ErrReadOnly instead of a raw write error; reading works
// and failed attempts are not counted. Needs a read-only bind mount (root).
#ifndef _WIN32  // a read-only bind mount stands in for a locked stick
#include <sys/mount.h>
#include <unistd.h>

#include "helpers.h"

namespace vault_test {
namespace {

const std::string kPw = "readonly-medium-pw";

class ReadOnlyMediumTest : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    fs::create_directories(path("rw"));
    fs::create_directories(path("ro"));
    auto c = vault::Create(path("rw") / "c.strovo", kPw, smallOpts());
    ASSERT_TRUE(c.ok());
    StringSource src("inhalt");
    auto e = c->vault->Add("a.txt", src);
    ASSERT_TRUE(e.ok());
    id_ = e->ID;
    ASSERT_TRUE(c->vault->Close().ok());
    if (::mount(path("rw").c_str(), path("ro").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "no bind mount here (needs root)";
    }
    mounted_ = true;
    if (::mount(nullptr, path("ro").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      GTEST_SKIP() << "no read-only remount here";
    }
  }
  void TearDown() override {
    if (mounted_) ::umount(path("ro").c_str());
    ScratchTest::TearDown();
  }
  bool mounted_ = false;
  std::string id_;
};

TEST_F(ReadOnlyMediumTest, ChangesAreRefusedReadingWorks) {
  fs::path file = path("ro") / "c.strovo";
  auto v = vault::Open(file, kPw, true);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE((*v)->MediumReadOnly());
  EXPECT_FALSE((*v)->ReadOnly());  // the container's own flag is not set
  auto data = readAll(**v, id_);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "inhalt");

  StringSource src("neu");
  auto added = (*v)->Add("b.txt", src);
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().is(vault::ErrReadOnly)) << added.error().message();
  auto w = (*v)->BeginAdd("b.txt");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().is(vault::ErrReadOnly));
  for (strovo::Status st : {(*v)->Delete(id_), (*v)->ChangePassword("ein-neues-passwort"),
                            (*v)->SetCompanyKey("firma"), (*v)->SetCompanyKey("")}) {
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(vault::ErrReadOnly)) << st.error().message();
  }
  EXPECT_EQ((*v)->List().size(), 1u);
  ASSERT_TRUE((*v)->Close().ok());

  // The same container where it can be written is unaffected.
  auto rw = vault::Open(path("rw") / "c.strovo", kPw, false);
  ASSERT_TRUE(rw.ok());
  EXPECT_FALSE((*rw)->MediumReadOnly());
}

TEST_F(ReadOnlyMediumTest, FailedAttemptsAreNotCounted) {
  fs::path file = path("ro") / "c.strovo";
  for (int i = 0; i < 3; ++i) {
    auto v = vault::Open(file, "falsch", true);
    ASSERT_FALSE(v.ok());
    EXPECT_TRUE(v.error().is(vault::ErrWrongSecret));
  }
  EXPECT_EQ(vault::Peek(file).failCount, 0u);
}

}  // namespace
}  // namespace vault_test

#endif  // _WIN32
