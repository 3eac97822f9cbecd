// Command-line flags for both programs, with the conventions of Go's flag
// package that administrators and calling scripts already know:
//
//   -name value, -name=value, --name value, --name=value
//   a bool flag alone means true; it takes a value only after "="
//   parsing stops at the first argument that is not a flag ("-" alone
//   included); "--" is consumed and stops parsing as well
//   -h and -help (when not defined) ask for the listing
//
// Parse never prints and never exits: it returns what happened, with the
// text for standard error, and the caller acts on it (status 0 after a
// help request, 2 after a bad flag or value).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

struct ParseResult {
  enum Kind { kOk, kHelp, kError };
  Kind kind = kOk;
  // For kHelp: the usage text. For kError: a one-line complaint followed by
  // the usage text. Empty for kOk. Meant for standard error.
  std::string output;
  // The first line of output for kError, without its line end.
  std::string complaint;

  bool ok() const { return kind == kOk; }
  // The exit status a program ends with when parsing did not succeed.
  int exitCode() const { return kind == kError ? 2 : 0; }
};

class FlagSet {
 public:
  // name appears in the listing's first line, "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a flag that writes into *target; *target is set to the default
  // at once. The target must outlive the FlagSet's use. A back-quoted word
  // in the help text names the value in the listing ("-f `PFAD`" lists as
  // "-f PFAD"), as in Go. Defining a name twice is a programming error
  // (std::logic_error).
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string help);

  // Parses args (the arguments after the program name or command word).
  ParseResult Parse(const std::vector<std::string>& args);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag in name order: "  -name type", the help text on the
  // next line after four blanks and a tab, and " (default ...)" when the
  // default is not the zero value.
  std::string Defaults() const;

 private:
  enum class Type { kString, kBool, kInt };
  struct Flag {
    std::string name;
    Type type;
    std::string help;
    std::string defText;  // the default as text, as Go's DefValue
    void* target;
  };
  Flag& define(std::string name, Type type, std::string help, void* target);
  Flag* find(std::string_view name);
  ParseResult fail(std::string complaint) const;
  // Sets the flag from text; returns an empty string or the cause
  // ("parse error", "value out of range").
  static std::string set(Flag& f, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses an integer as Go's strconv.ParseInt(s, 0, 64): optional sign,
// prefixes 0x, 0o, 0b and a leading 0 for octal, underscores between
// digits. Returns false with cause "parse error" or "value out of range".
bool ParseInt(std::string_view s, std::int64_t* out, std::string* cause);
// Go's strconv.ParseBool: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool* out);

}  // namespace flags
