// The stick's files as both programs meet them: the notice file's one
// reader and writer, and finding the container in a folder.
#include "stick/stick.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace stick {
namespace {

std::string lies(const fs::path& p) {
  // Binary mode keeps line ends as they are on disk, so comparisons are byte for byte. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces old content but creates no folder, so the parent must exist.
void schreib(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(NoticeJson, ExactBytes) {
  EXPECT_EQ(NoticeJson({{"uuid", "ab"}}), "{\n  \"uuid\": \"ab\"\n}");
  EXPECT_EQ(NoticeJson({{"uuid", "u"}, {"owner", "Erika <M>"}, {"notice", "a\nb & c"}, {"brand", "Ä"},
                         {"logo", "logo.png"}}),
            "{\n"
            "  \"brand\": \"Ä\",\n"
            "  \"logo\": \"logo.png\",\n"
            "  \"notice\": \"a\\nb \\u0026 c\",\n"
            "  \"owner\": \"Erika \\u003cM\\u003e\",\n"
            "  \"uuid\": \"u\"\n"
            "}");
  // Keys in byte order: upper case before lower case, non-ASCII last.
  EXPECT_EQ(NoticeJson({{"z", ""}, {"Z", ""}, {"\xc3\x84", ""}, {"a", ""}}),
            "{\n  \"Z\": \"\",\n  \"a\": \"\",\n  \"z\": \"\",\n  \"\xc3\x84\": \"\"\n}");
  EXPECT_EQ(NoticeJson({}), "{}");
}

class NoticeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("strovo-hinweis-" + std::to_string(std::random_device{}()) + ".json");
  }
  // Removing a file that is already gone is no error, which the test that deletes it itself relies
  // on.
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(NoticeFile, UuidIsSetAndOtherKeysStay) {
  struct {
    std::string before, after;
  } cases[] = {
      {"{\"owner\":\"Erika\",\"uuid\":\"alt\",\"extra\":\"<bleibt>\"}",
       "{\n  \"extra\": \"\\u003cbleibt\\u003e\",\n  \"owner\": \"Erika\",\n  \"uuid\": \"neu\"\n}"},
      {"{}", "{\n  \"uuid\": \"neu\"\n}"},
      {" {\"notice\": null} \n", "{\n  \"notice\": \"\",\n  \"uuid\": \"neu\"\n}"},
      {"{\"a\":\"\\u00c4\\u003c\"}", "{\n  \"a\": \"Ä\\u003c\",\n  \"uuid\": \"neu\"\n}"},
  };
  for (const auto& c : cases) {
    schreib(path_, c.before);
    ASSERT_TRUE(aktualisiereHinweisUUID(path_, "neu").ok()) << c.before;
    EXPECT_EQ(lies(path_), c.after) << c.before;
  }
}

// Refused is whatever is not one complete object with text values. A null passes as a member's
// value in the test above, but not as the whole document. Comparing the bytes shows that a refusal
// does not leave the file truncated.
TEST_F(NoticeFile, UnreadableNoticeIsLeftAlone) {
  for (std::string bad : {"{\"owner\": 5}", "{\"owner\": {\"x\":\"y\"}}", "[\"uuid\"]", "kein json", "{\"a\":\"b\"", "null", "\"text\""}) {
    schreib(path_, bad);
    EXPECT_FALSE(aktualisiereHinweisUUID(path_, "neu").ok()) << bad;
    EXPECT_EQ(lies(path_), bad);
  }
  // A missing file is an error too, and no new one is made in its place.
  fs::remove(path_);
  EXPECT_FALSE(aktualisiereHinweisUUID(path_, "neu").ok());
  EXPECT_FALSE(fs::exists(path_));
}


TEST(FirstContainer, FirstStrovoNameInByteOrder) {
  const fs::path dir = fs::temp_directory_path() / ("strovo-first-" + std::to_string(std::random_device{}()));
  struct {
    std::vector<std::string> files, folders;
    std::string want;  // empty: none
  } cases[] = {
      {{"b.strovo", "a.strovo", "c.strovo"}, {}, "a.strovo"},
      {{"Z.strovo", "a.strovo"}, {}, "Z.strovo"},               // bytes, not letters: upper case first
      {{"X.STROVO", "x.strovo.bak", "strovo", "notiz.txt"}, {}, ""},  // the ending is compared exactly
      {{".strovo", "a.strovo"}, {}, ".strovo"},                 // a bare ending is a name like any other
      {{"b.strovo"}, {"a.strovo"}, "a.strovo"},                 // a folder of that name counts
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    // Leftovers would change the answer: the .strovo of the fourth case would win over the
    // a.strovo of the fifth, as a dot sorts before letters.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : c.files) schreib(dir / f, "x");
    for (const auto& f : c.folders) fs::create_directory(dir / f);
    auto got = FirstContainer(dir);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.files.size();
    } else {
      ASSERT_TRUE(got.has_value()) << c.want;
      EXPECT_EQ(*got, dir / c.want);
    }
  }
  fs::remove_all(dir);
  EXPECT_FALSE(FirstContainer(dir).has_value());  // no folder at all
}

}  // namespace
}  // namespace stick
