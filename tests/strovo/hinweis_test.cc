// The formats provision and clone own: file names from labels, the result
// line, the notice file and its uuid update.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "strovo/provision.h"

namespace strovo {
namespace {

// Reads in binary mode so that comparisons see the exact bytes. A file that cannot be opened gives
// an empty string.
std::string lies(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces any earlier content. The stream is closed on return, so the data is in the file before
// the code under test reads it.
void schreib(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// ASCII letters, digits, "_" and "-" are kept, a space becomes "-", and the rest is dropped,
// including dots and both slashes. Nothing is trimmed or merged: "  x  " gives "--x--". The result
// can be empty, as for "!!!".
TEST(Sanitize, Table) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Stick 103", "Stick-103"},
      {"Über Äpfel!", "ber-pfel"},
      {"!!!", ""},
      {"", ""},
      {"a_b-c.d/e\\f", "a_b-cdef"},
      {"  x  ", "--x--"},
      {"\xff\xfe" "ok\xc3", "ok"},       // invalid bytes are dropped
      {"Tab\there", "Tabhere"},          // only U+0020 becomes "-"
      {"Ａ１", ""},                      // full-width letters are not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(ProvisionJSON, ExactBytes) {
  provisionResult ok;
  ok.OK = true;
  ok.UUID = "00112233445566778899aabbccddeeff";
  ok.RecoveryKey = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567";
  ok.Password = "pw<&>\"\\";
  ok.Container = "E:\\.trelk\\Stick-103.strovo";
  ok.Label = "Über <Äpfel> & Birnen";
  ok.CompanySlot = true;
  ok.Entropie = 96;
  ok.ReadOnly = true;
  EXPECT_EQ(provisionJSON(ok),
            "{\"ok\":true,\"uuid\":\"00112233445566778899aabbccddeeff\","
            "\"recovery_key\":\"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567\","
            "\"password\":\"pw\\u003c\\u0026\\u003e\\\"\\\\\","
            "\"container\":\"E:\\\\.trelk\\\\Stick-103.strovo\","
            "\"label\":\"Über \\u003cÄpfel\\u003e \\u0026 Birnen\","
            "\"company_slot\":true,\"entropie_bits\":96,\"readonly\":true}");

  // Fields left at their defaults are still written, as empty strings, false or 0. The "error" key
  // comes last and appears because Error is set.
  provisionResult bad;
  bad.Error = "Datei nicht lesbar: open <x>: No such file or directory";
  EXPECT_EQ(provisionJSON(bad),
            "{\"ok\":false,\"uuid\":\"\",\"recovery_key\":\"\",\"password\":\"\",\"container\":\"\","
            "\"label\":\"\",\"company_slot\":false,\"entropie_bits\":0,\"readonly\":false,"
            "\"error\":\"Datei nicht lesbar: open \\u003cx\\u003e: No such file or directory\"}");
}

// The output is indented by two spaces, sorted by key whatever the order given, and ends without a
// newline.
TEST(HinweisJSON, ExactBytes) {
  EXPECT_EQ(hinweisJSON({{"uuid", "ab"}}), "{\n  \"uuid\": \"ab\"\n}");
  EXPECT_EQ(hinweisJSON({{"uuid", "u"}, {"owner", "Erika <M>"}, {"notice", "a\nb & c"}, {"brand", "Ä"},
                         {"logo", "logo.png"}}),
            "{\n"
            "  \"brand\": \"Ä\",\n"
            "  \"logo\": \"logo.png\",\n"
            "  \"notice\": \"a\\nb \\u0026 c\",\n"
            "  \"owner\": \"Erika \\u003cM\\u003e\",\n"
            "  \"uuid\": \"u\"\n"
            "}");
  // Keys in byte order: upper case before lower case, non-ASCII last.
  EXPECT_EQ(hinweisJSON({{"z", ""}, {"Z", ""}, {"\xc3\x84", ""}, {"a", ""}}),
            "{\n  \"Z\": \"\",\n  \"a\": \"\",\n  \"z\": \"\",\n  \"\xc3\x84\": \"\"\n}");
  // An empty map gives the two braces alone, with no line break between them.
  EXPECT_EQ(hinweisJSON({}), "{}");
}

// Gives each test its own random path in the temp folder, so that parallel runs do not share a
// file. SetUp only picks the name; the tests create the file themselves.
class HinweisDatei : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("strovo-hinweis-" + std::to_string(std::random_device{}()) + ".json");
  }
  // Removing a path that does not exist is no error, which matters for the test that deletes the
  // file itself.
  void TearDown() override { fs::remove(path_); }
  fs::path path_;
};

TEST_F(HinweisDatei, UuidIsSetAndOtherKeysStay) {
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

TEST_F(HinweisDatei, UnreadableNoticeIsLeftAlone) {
  // In turn: a number as value, a nested object, an array at the top, text that is not JSON, and
  // an object cut off before its closing brace.
  for (std::string bad : {"{\"owner\": 5}", "{\"owner\": {\"x\":\"y\"}}", "[\"uuid\"]", "kein json", "{\"a\":\"b\""}) {
    schreib(path_, bad);
    EXPECT_FALSE(aktualisiereHinweisUUID(path_, "neu").ok()) << bad;
    // The failure must come before the first write: the user's notice has to survive byte for
    // byte.
    EXPECT_EQ(lies(path_), bad);
  }
  fs::remove(path_);
  // A missing notice is an error too, and the call must not create one.
  EXPECT_FALSE(aktualisiereHinweisUUID(path_, "neu").ok());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace strovo
