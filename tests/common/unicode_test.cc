#include <gtest/gtest.h>

#include <string_view>

#include "common/unicode.h"

namespace {

// Unicode white space as Go's strings.TrimSpace sees it; the recovery key,
// the stick's systems list and provision's content list are trimmed so.
TEST(TrimSpace, LikeGo) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  a b \t\n", "a b"},
      {"\xe3\x80\x80x\xe2\x80\x83", "x"},  // ideographic space, em space
      {" \xc2\xa0 ", ""},
      {"\xc2\x85x\xe2\x80\xa8", "x"},       // next line, line separator
      {"\xc3\x84", "\xc3\x84"},              // Ä
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},      // zero width space is not white space
      {" \xff ", "\xff"},                    // invalid UTF-8 is kept
      {"x\xc2", "x\xc2"},                    // a cut sequence at the end too
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(text::TrimSpace(in), out) << in;
}

}  // namespace
