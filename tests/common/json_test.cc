#include <gtest/gtest.h>

#include "common/json.h"

namespace {

TEST(JsonQuote, EscapesAsPeersExpect) {
  struct {
    // std::string rather than const char* lets an input carry a NUL byte: the case "a\0b" passes
    // its length 3.
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"<b>&</b>", "\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"Über Äpfel — …", "\"Über Äpfel — …\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"\xff", "\"\\ufffd\""},
      {"a\xc3", "\"a\\ufffd\""},                   // cut sequence
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},          // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Quote(c.in), c.out) << c.in;
}

TEST(JsonWriter, CompactNesting) {
  json::Writer w;
  // The outer object is still open at the end of this statement, so the next Key has to write a
  // comma first.
  w.BeginObject().Key("a").Int(-5).Key("b").BeginArray().Bool(true).Null().String("x").EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.str(), R"({"a":-5,"b":[true,null,"x"],"c":{},"d":[]})");
}

}  // namespace
