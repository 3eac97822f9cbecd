// Error results shared by every layer.
//
// An Error carries a message. The engine's expected failures are static
// ErrorDef values; an Error made from one remembers which, and callers tell
// them apart with Error::is(def), never by comparing text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace strovo {

using Bytes = std::basic_string<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsChars(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// What kind of system failure an error reports, where it matters to the
// user: each has its own hint (common/syserror.h). Other means none or one
// without a hint.
enum class SysKind : std::uint8_t { None, Other, NoSpace, TooLarge, ReadOnlyMedium, DeviceIO };

// One shared, named error value with a fixed message.
struct ErrorDef {
  const char* message;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, SysKind kind) : message_(std::move(message)), kind_(kind) {}
  Error(const ErrorDef& def) : message_(def.message), def_(&def) {}  // NOLINT: implicit on purpose

  const std::string& message() const { return message_; }
  bool is(const ErrorDef& def) const { return def_ == &def; }
  SysKind kind() const { return kind_; }

 private:
  std::string message_;
  const ErrorDef* def_ = nullptr;
  SysKind kind_ = SysKind::None;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}        // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}    // NOLINT
  Result(const ErrorDef& def) : v_(std::in_place_index<1>, Error(def)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : e_(std::move(error)) {}    // NOLINT
  Status(const ErrorDef& def) : e_(Error(def)) {}  // NOLINT
  static Status Ok() { return {}; }

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

}  // namespace strovo
