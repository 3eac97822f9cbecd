// printf-style formatting for the programs' output lines.
//
// Supported conversions: %s (text), %d (integer), %f (floating point) and
// %%, each with an optional '-' flag, a width and, for %f, a precision
// ("%-50s", "%10d", "%.1f"). Widths of texts count Unicode code points of
// the UTF-8 text, not bytes, and a longer value is never cut. A conversion
// whose argument has another kind formats the argument as best it can; a
// missing argument prints nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace strovo {

class FormatArg {
 public:
  enum class Kind { Text, Int, Float };

  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}  // NOLINT: implicit on purpose
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  FormatArg(const char* s) : kind_(Kind::Text), text_(s) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  FormatArg(T v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::Float), float_(v) {}  // NOLINT

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t integer() const { return int_; }
  double floating() const { return float_; }

 private:
  Kind kind_;
  std::string_view text_;
  std::int64_t int_ = 0;
  double float_ = 0;
};

// Number of code points in a UTF-8 text (bytes that do not continue a
// sequence).
std::size_t CodePoints(std::string_view utf8);

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args);

// A byte count in the larger units with a decimal comma ("12,5 MiB").
std::string HumanBytes(std::int64_t n);

// Formats and writes the text to the stream (stdout or stderr) through the
// programs' one writer (platform/console.h).
void Print(std::FILE* to, std::string_view fmt, std::initializer_list<FormatArg> args);
inline void Print(std::string_view fmt, std::initializer_list<FormatArg> args) { Print(stdout, fmt, args); }
// Writes the text as it stands, without looking for conversions.
void Print(std::string_view text);

}  // namespace strovo
