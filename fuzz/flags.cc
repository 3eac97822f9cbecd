// The flag parser on arbitrary argument lists (the input split at NUL
// bytes), with the flag sets of provision and of the unlock program, and
// ParseInt against a plain reference for decimal numbers.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/quote.h"
#include "fuzz_util.h"

namespace {

bool decimal(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i >= s.size()) return false;
  if (s[i] == '0') return s.size() == i + 1;  // a leading 0 means octal
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Quoted text is one line, in double quotes, without control bytes.
void checkQuoted(const std::string& s) {
  std::string q = quote::Go(s);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (unsigned char c : q) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size) args.push_back(cur);
  if (args.size() > 64) return 0;

  for (int which = 0; which < 2; ++which) {
    flags::FlagSet fs(which == 0 ? "provision" : "strovo-unlock");
    std::string s1, s2, s3;
    bool b1 = false, b2 = false;
    std::int64_t n1 = 0;
    if (which == 0) {
      fs.String(&s1, "drive", "", "Zielverzeichnis bzw. Laufwerk, z.B. E:\\");
      fs.String(&s2, "pwtype", "stark", "Art des erzeugten Passworts");
      fs.Bool(&b1, "hardlock", false, "Nach Fehlversuchen nur sperren statt löschen");
      fs.Bool(&b2, "readonly", false, "Schreibgeschützt");
      fs.Int(&n1, "failmax", 0, "Fehlversuche bis zur Sperre (0 = Standard)");
      fs.String(&s3, "systems", "windows", "Für welche Systeme");
    } else {
      fs.String(&s1, "f", "", "Pfad zum .strovo-Container (Standard: neben dem Programm suchen)");
      fs.Bool(&b1, "no-browser", false, "Browser nicht automatisch öffnen");
      fs.Bool(&b2, "password-stdin", false, "Passwort von der Standardeingabe lesen und sofort entsperren");
    }
    flags::ParseResult r = fs.Parse(args);
    switch (r.kind) {
      case flags::ParseResult::kOk: {
        FUZZ_CHECK(r.output.empty());
        const auto& rest = fs.Args();
        FUZZ_CHECK(rest.size() <= args.size());
        std::size_t start = args.size() - rest.size();
        for (std::size_t i = 0; i < rest.size(); ++i) FUZZ_CHECK(rest[i] == args[start + i]);
        // Whatever was consumed looked like a flag or a flag's value, and
        // the first argument left is not a flag.
        if (start > 0) FUZZ_CHECK(args[0].size() >= 2 && args[0][0] == '-');
        if (!rest.empty() && (start == 0 || args[start - 1] != "--"))
          FUZZ_CHECK(rest[0].size() < 2 || rest[0][0] != '-');
        break;
      }
      case flags::ParseResult::kHelp:
        FUZZ_CHECK(r.exitCode() == 0);
        FUZZ_CHECK(r.output == fs.Usage());
        break;
      case flags::ParseResult::kError:
        FUZZ_CHECK(r.exitCode() == 2);
        FUZZ_CHECK(!r.complaint.empty());
        // Values are quoted; flag names are echoed as given, as Go does.
        FUZZ_CHECK(r.complaint.rfind("bad flag syntax: ", 0) == 0 ||
                   r.complaint.rfind("flag provided but not defined: -", 0) == 0 ||
                   r.complaint.rfind("flag needs an argument: -", 0) == 0 ||
                   r.complaint.rfind("invalid value \"", 0) == 0 ||
                   r.complaint.rfind("invalid boolean value \"", 0) == 0);
        FUZZ_CHECK(r.output == r.complaint + "\n" + fs.Usage());
        break;
    }
  }

  for (const std::string& a : args) {
    checkQuoted(a);
    std::int64_t v = 0;
    std::string cause;
    bool ok = flags::ParseInt(a, &v, &cause);
    if (!ok) FUZZ_CHECK(cause == "parse error" || cause == "value out of range");
    if (decimal(a)) {
      errno = 0;
      char* end = nullptr;
      long long ref = std::strtoll(a.c_str(), &end, 10);
      FUZZ_CHECK(*end == '\0');
      if (errno == ERANGE) {
        FUZZ_CHECK(!ok && cause == "value out of range");
      } else {
        FUZZ_CHECK(ok && v == ref);
      }
    }
    if (ok) {
      std::int64_t back = 0;
      FUZZ_CHECK(flags::ParseInt(std::to_string(v), &back, &cause) && back == v);
    }
    bool b = false;
    if (flags::ParseBool(a, &b)) FUZZ_CHECK(a.size() <= 5);
  }
  return 0;
}
