/*
 * Parses command-line flags in the style of Go's flag package, writing results straight into
 * variables the caller owns. Declaring a flag stores its default in the target and records name,
 * type and address; Parse then walks the arguments, looks each name up and converts its text
 * through set. Flags must be declared before Parse, and their targets must still exist then.
 * Errors and help come back as a ParseResult carrying the usage text; the arguments left over
 * after the flags go to rest_.
 */
#include "common/flags.h"

#include <algorithm>
#include <stdexcept>

#include "common/quote.h"

namespace flags {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores are allowed only between digits (a base prefix counts as a
// digit), as in Go's integer literals.
bool UnderscoreOK(std::string_view s) {
  // The kind of the previous character: '^' for the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. So "0x_1" passes, while "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64).
bool ParseUint(std::string_view s, std::uint64_t* out, std::string* cause) {
  *out = 0;
  if (s.empty()) {
    *cause = "parse error";
    return false;
  }
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
    // 'x' is no valid digit and gives a parse error. A plain "0" also goes there, leaves nothing
    // to loop over and yields 0; "010" yields 8.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = UINT64_MAX / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      *cause = "parse error";
      return false;
    }
    // Letters up to 'z' were given values above, so this rejects both "9" in octal and "g" in hex.
    if (d >= base) {
      *cause = "parse error";
      return false;
    }
    if (n >= cutoff) {
      *out = UINT64_MAX;
      *cause = "value out of range";
      return false;
    }
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap around: 18446744073709551616 reaches
    // ...610 + 6, which becomes 0 and is smaller than n.
    if (n1 < n) {
      *out = UINT64_MAX;
      *cause = "value out of range";
      return false;
    }
    n = n1;
  }
  // The check needs the text with its prefix, because the prefix counts as a digit before an
  // underscore; s has already lost it.
  if (underscores && !UnderscoreOK(s0)) {
    *cause = "parse error";
    return false;
  }
  *out = n;
  return true;
}

}  // namespace

bool ParseInt(std::string_view s, std::int64_t* out, std::string* cause) {
  *out = 0;
  if (s.empty()) {
    *cause = "parse error";
    return false;
  }
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  std::string why;
  // A range error is not returned here: un is then UINT64_MAX, which the limit check below refuses
  // for either sign. A lone sign leaves empty text and fails here.
  if (!ParseUint(s, &un, &why) && why != "value out of range") {
    *cause = why;
    return false;
  }
  // The negative side reaches one further: -9223372036854775808 has magnitude 2^63 and is
  // accepted, the same number without the sign is not.
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) {
    *cause = "value out of range";
    return false;
  }
  *out = neg ? static_cast<std::int64_t>(0 - un) : static_cast<std::int64_t>(un);
  return true;
}

// Only these exact spellings count, so "tRUE" is refused; on failure *out keeps its value.
bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return *out = true, true;
  for (auto f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

// The target is stored untyped and set casts it back according to type, so the two must match. A
// repeated name throws.
FlagSet::Flag& FlagSet::define(std::string name, Type type, std::string help, void* target) {
  if (find(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  flags_.push_back(Flag{std::move(name), type, std::move(help), "", target});
  return flags_.back();
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  define(std::move(name), Type::kString, std::move(help), target).defText = std::move(def);
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  define(std::move(name), Type::kBool, std::move(help), target).defText = def ? "true" : "false";
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string help) {
  *target = def;
  define(std::move(name), Type::kInt, std::move(help), target).defText = std::to_string(def);
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Returns the cause of failure, or empty text on success. Numbers and bools are parsed into a
// local first, so a bad value leaves the target as it was.
std::string FlagSet::set(Flag& f, std::string_view value) {
  switch (f.type) {
    case Type::kString:
      *static_cast<std::string*>(f.target) = std::string(value);
      return "";
    case Type::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) return "parse error";
      *static_cast<bool*>(f.target) = b;
      return "";
    }
    case Type::kInt: {
      std::int64_t v = 0;
      std::string cause;
      if (!ParseInt(value, &v, &cause)) return cause;
      *static_cast<std::int64_t*>(f.target) = v;
      return "";
    }
  }
  return "parse error";
}

ParseResult FlagSet::fail(std::string complaint) const {
  ParseResult r;
  r.kind = ParseResult::kError;
  // The complaint is copied into output before the next line moves it away.
  r.output = complaint + "\n" + Usage();
  r.complaint = std::move(complaint);
  return r;
}

// Stops at the first error, but flags set before it keep their new values. A flag given twice ends
// with the last value.
ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // not a flag; "-" alone included
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Catches "---x" and "-=5", whose names would start with '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;

    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-n=a=b" has the value "a=b"; "-n=" has an empty value, which
    // still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is declared, so a program can define its own "help"
      // or "h".
      if (name == "help" || name == "h") {
        ParseResult r;
        r.kind = ParseResult::kHelp;
        r.output = Usage();
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }

    // A bool never takes the next argument: "-v false" sets v to true, and "false" ends the flags.
    // Turning it off needs "-v=false".
    if (f->type == Type::kBool) {
      if (hasValue) {
        if (std::string cause = set(*f, value); !cause.empty())
          return fail("invalid boolean value " + quote::Go(value) + " for -" + name + ": " + cause);
      } else {
        *static_cast<bool*>(f->target) = true;
      }
    } else {
      // The next argument is taken even if it starts with '-', so "-n -5" passes -5.
      if (!hasValue && i < args.size()) {
        value = args[i++];
        hasValue = true;
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      if (std::string cause = set(*f, value); !cause.empty())
        return fail("invalid value " + quote::Go(value) + " for flag -" + name + ": " + cause);
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{};
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

std::string FlagSet::Defaults() const {
  // Sorting pointers leaves flags_ itself in declaration order.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;

    // A back-quoted word in the help text names the value; otherwise the
    // type does (nothing for a bool).
    std::string help = f->help;
    std::string valueName;
    bool named = false;
    // With "write to `file` now" the value is called "file" and the quotes vanish from the help. A
    // single unpaired back quote stays in the text.
    if (auto a = help.find('`'); a != std::string::npos) {
      if (auto b = help.find('`', a + 1); b != std::string::npos) {
        valueName = help.substr(a + 1, b - a - 1);
        help = help.substr(0, a) + valueName + help.substr(b + 1);
        named = true;
      }
    }
    if (!named) {
      switch (f->type) {
        case Type::kString: valueName = "string"; break;
        case Type::kInt: valueName = "int"; break;
        case Type::kBool: valueName = ""; break;
      }
    }
    if (!valueName.empty()) line += " " + valueName;

    // A one-letter bool keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : help) {
      if (c == '\n') line += "\n    \t";
      else line += c;
    }

    // Defaults equal to the type's zero value are not shown; comparing text works because defText
    // was written in one fixed form.
    bool zero = (f->type == Type::kString && f->defText.empty()) ||
                (f->type == Type::kBool && f->defText == "false") ||
                (f->type == Type::kInt && f->defText == "0");
    if (!zero) {
      if (f->type == Type::kString) line += " (default " + quote::Go(f->defText) + ")";
      else line += " (default " + f->defText + ")";
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace flags
