/*
 * Exercises command-line parsing, the usage listing, integer syntax and string quoting against
 * literal expected results. Flags are registered with pointers to variables; parsing writes
 * through those pointers, leaves the remaining arguments in the set and reports success, help or
 * an error in its result. The listing is compared as whole text, so spacing and order count as
 * much as wording. Error and help output are both built from that same listing.
 */
#include <gtest/gtest.h>

#include "common/flags.h"
#include "common/quote.h"

namespace {

// The flags of the tool's provision command, a representative mix.
struct Provision {
  std::string drive, label, pwtype, systems;
  bool hardlock = false, readonly = false;
  std::int64_t failmax = 0;
  // The set keeps pointers to the fields above, so parsed values land in the object whose
  // constructor registered them.
  flags::FlagSet fs{"provision"};
  Provision() {
    fs.String(&drive, "drive", "", "Zielverzeichnis bzw. Laufwerk, z.B. E:\\");
    fs.String(&label, "label", "", "Beschriftung, z.B. \"Stick 103\"");
    fs.String(&pwtype, "pwtype", "stark", "Art des erzeugten Passworts");
    fs.Bool(&hardlock, "hardlock", false, "Nur sperren");
    fs.Bool(&readonly, "readonly", false, "Schreibgeschützt");
    fs.Int(&failmax, "failmax", 0, "Fehlversuche bis zur Sperre (0 = Standard)");
    fs.String(&systems, "systems", "windows", "Systeme");
  }
};

TEST(Flags, ParsesLikeGo) {
  // Each row holds the arguments, the field values expected afterwards and what is left over.
  // "stark" in rows without -pwtype is the registered default. A value starts after the first
  // equals sign, so --drive=a=b gives "a=b". Integer prefixes choose the base: 0x10 is 16, 010 is
  // octal 8 and +0b101 is 5.
  struct Case {
    std::vector<std::string> args;
    std::string drive, label, pwtype;
    bool hardlock;
    std::int64_t failmax;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "", "", "stark", false, 0, {}},
      {{"-drive", "/mnt/x"}, "/mnt/x", "", "stark", false, 0, {}},
      {{"--drive", "/mnt/x"}, "/mnt/x", "", "stark", false, 0, {}},
      {{"-drive=/mnt/x"}, "/mnt/x", "", "stark", false, 0, {}},
      {{"--drive=a=b"}, "a=b", "", "stark", false, 0, {}},
      {{"-label="}, "", "", "stark", false, 0, {}},
      // A text flag takes the next argument whatever it looks like.
      {{"-label", "-hardlock"}, "", "-hardlock", "stark", false, 0, {}},
      // A bool alone is true and never swallows the next argument.
      {{"-hardlock", "false"}, "", "", "stark", true, 0, {"false"}},
      {{"-hardlock=false"}, "", "", "stark", false, 0, {}},
      {{"-hardlock=T", "-drive", "d"}, "d", "", "stark", true, 0, {}},
      {{"-failmax", "7"}, "", "", "stark", false, 7, {}},
      {{"-failmax=-3"}, "", "", "stark", false, -3, {}},
      {{"-failmax", "0x10"}, "", "", "stark", false, 16, {}},
      {{"-failmax", "010"}, "", "", "stark", false, 8, {}},
      {{"-failmax", "1_000"}, "", "", "stark", false, 1000, {}},
      {{"-failmax", "+0b101"}, "", "", "stark", false, 5, {}},
      // Parsing stops at the first non-flag, at "-" and after "--".
      {{"-drive", "d", "rest", "-label", "x"}, "d", "", "stark", false, 0, {"rest", "-label", "x"}},
      {{"-", "-drive", "d"}, "", "", "stark", false, 0, {"-", "-drive", "d"}},
      {{"--", "-drive", "d"}, "", "", "stark", false, 0, {"-drive", "d"}},
      // The last occurrence wins.
      {{"-pwtype", "worte", "-pwtype=ziffern"}, "", "", "ziffern", false, 0, {}},
  };
  for (const auto& c : cases) {
    // A fresh object per row keeps values set by one row out of the next.
    Provision p;
    auto r = p.fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_TRUE(r.ok()) << where << ": " << r.output;
    EXPECT_EQ(p.drive, c.drive) << where;
    EXPECT_EQ(p.label, c.label) << where;
    EXPECT_EQ(p.pwtype, c.pwtype) << where;
    EXPECT_EQ(p.hardlock, c.hardlock) << where;
    EXPECT_EQ(p.failmax, c.failmax) << where;
    EXPECT_EQ(p.fs.Args(), c.rest) << where;
  }
}

TEST(Flags, Complaints) {
  // Complaints name a flag with one dash however it was typed, so --nope=1 is reported as -nope.
  // An empty argument after -failmax still counts as a value and fails as a parse error, not as a
  // missing argument. 9223372036854775808 is well formed but one above the largest 64-bit value,
  // hence the separate range message.
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-drive"}, "flag needs an argument: -drive"},
      {{"-failmax"}, "flag needs an argument: -failmax"},
      {{"-failmax", "abc"}, "invalid value \"abc\" for flag -failmax: parse error"},
      {{"-failmax", "1_"}, "invalid value \"1_\" for flag -failmax: parse error"},
      {{"-failmax", ""}, "invalid value \"\" for flag -failmax: parse error"},
      {{"-failmax", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -failmax: value out of range"},
      {{"-hardlock=ja"}, "invalid boolean value \"ja\" for -hardlock: parse error"},
      {{"---drive"}, "bad flag syntax: ---drive"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Provision p;
    auto r = p.fs.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.kind, flags::ParseResult::kError) << where;
    EXPECT_EQ(r.exitCode(), 2) << where;
    EXPECT_EQ(r.complaint, c.complaint) << where;
    EXPECT_EQ(r.output, c.complaint + "\n" + p.fs.Usage()) << where;
  }
}

TEST(Flags, HelpAsksForTheListing) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    Provision p;
    // The undefined -nope after the help flag would be an error if it were reached, so this also
    // shows that parsing stops at the help request.
    auto r = p.fs.Parse({"-drive", "d", h, "-nope"});
    EXPECT_EQ(r.kind, flags::ParseResult::kHelp) << h;
    EXPECT_EQ(r.exitCode(), 0) << h;
    EXPECT_EQ(r.output, p.fs.Usage()) << h;
  }
  // A defined flag named h is an ordinary flag.
  bool h = false;
  flags::FlagSet fs("x");
  fs.Bool(&h, "h", false, "hoch");
  // The same -h that asked for help above succeeds here, so a defined name has to take precedence
  // over the built-in help names.
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
}

TEST(Flags, ListingMatchesGoPrintDefaults) {
  Provision p;
  // Flags are listed by name, not in the order they were registered: -failmax comes second
  // although it was registered sixth. Empty, false and zero defaults are left out, and text
  // defaults are shown in quotes.
  EXPECT_EQ(p.fs.Usage(),
            "Usage of provision:\n"
            "  -drive string\n"
            "    \tZielverzeichnis bzw. Laufwerk, z.B. E:\\\n"
            "  -failmax int\n"
            "    \tFehlversuche bis zur Sperre (0 = Standard)\n"
            "  -hardlock\n"
            "    \tNur sperren\n"
            "  -label string\n"
            "    \tBeschriftung, z.B. \"Stick 103\"\n"
            "  -pwtype string\n"
            "    \tArt des erzeugten Passworts (default \"stark\")\n"
            "  -readonly\n"
            "    \tSchreibgeschützt\n"
            "  -systems string\n"
            "    \tSysteme (default \"windows\")\n");

  // Back-quoted value names, one-letter bools, non-zero defaults, help
  // texts over several lines.
  std::string f;
  bool v = false, on = true;
  std::int64_t n = 0;
  flags::FlagSet fs("strovo-unlock");
  fs.String(&f, "f", "", "Pfad zum `PFAD` Container");
  fs.Bool(&v, "v", false, "laut");
  fs.Bool(&on, "on", true, "an");
  fs.Int(&n, "n", -2, "Zahl\nzweite Zeile");
  // The back-quoted word replaces the type name and loses its quotes in the help text. Only -v
  // keeps its help on the same line, being a one-letter flag without a value name. A line break in
  // a help text is followed by the same indent, and the default goes after the last line.
  EXPECT_EQ(fs.Usage(),
            "Usage of strovo-unlock:\n"
            "  -f PFAD\n"
            "    \tPfad zum PFAD Container\n"
            "  -n int\n"
            "    \tZahl\n"
            "    \tzweite Zeile (default -2)\n"
            "  -on\n"
            "    \tan (default true)\n"
            "  -v\tlaut\n");
  EXPECT_TRUE(on);
  // Parse was never called and n started at 0, so registering the flag is what stores its default.
  EXPECT_EQ(n, -2);
}

TEST(Flags, IntegerSyntax) {
  // In rows with ok false the value is only a filler. "08" fails because the leading 0 selects
  // octal, which has no digit 8. An underscore may follow a base prefix, as in "0x_1", but may not
  // lead a plain number or be doubled. The smallest 64-bit value must pass although its magnitude
  // is one more than the largest positive value.
  struct Case {
    const char* in;
    bool ok;
    std::int64_t v;
  } cases[] = {
      {"0", true, 0},        {"-0", true, 0},       {"0o17", true, 15},
      {"0X1f", true, 31},    {"0b", false, 0},      {"0x", false, 0},
      {"08", false, 0},      {"_1", false, 0},      {"1__2", false, 0},
      {"0x_1", true, 1},     {" 1", false, 0},      {"1 ", false, 0},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    // No row expects 99, so a successful call that forgets to store its result is noticed.
    std::int64_t v = 99;
    std::string cause;
    EXPECT_EQ(flags::ParseInt(c.in, &v, &cause), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.in;
    }
  }
}

TEST(Flags, RedefinitionIsAProgrammingError) {
  std::string a, b;
  flags::FlagSet fs("x");
  fs.String(&a, "a", "", "");
  // The clash is on the name alone; the second target is a different variable.
  EXPECT_THROW(fs.String(&b, "a", "", ""), std::logic_error);
}

TEST(QuoteGo, LikePercentQ) {
  // The input is a std::string because one row contains a zero byte, which would end a plain C
  // string; that row passes its length, 3, explicitly.
  struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"E:\\.trelk\\Stick-103.strovo", "\"E:\\\\.trelk\\\\Stick-103.strovo\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"Über Äpfel — …", "\"Über Äpfel — …\""},
      {"a\nb\tc\r\a\b\f\v", "\"a\\nb\\tc\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},
      {"\xc0\xaf \xed\xa0\x80", "\"\\xc0\\xaf \\xed\\xa0\\x80\""},  // overlong, surrogate
      {"\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", "\"\\u00a0\\u200b\\ufeff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"\xf0\x9f\x98\x80 <&>", "\"\xf0\x9f\x98\x80 <&>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote::Go(c.in), c.out) << c.in;
}

}  // namespace
