// Writing JSON with exact bytes. Strings are escaped the way our peers
// expect: quotes and backslashes, control characters, <, > and & as
// \u003c, \u003e and \u0026, U+2028/U+2029 as escapes, and every invalid
// UTF-8 byte as \ufffd. Reading JSON goes through nlohmann::json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

// The text in double quotes, escaped as above.
std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

// Compact JSON, built front to back; commas are placed automatically.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);
  Writer& String(std::string_view s);
  Writer& Int(std::int64_t v);
  Writer& Bool(bool v);
  Writer& Null();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace json
