// The password generator: forms of the five types, the birth-date table,
// entropy figures, and a chi-square check that every draw is uniform.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "strovo/passwort.h"

namespace strovo {
namespace {

TEST(Passwort, ZeichensatzAndWortliste) {
  EXPECT_EQ(zeichensatz.size(), 65u);
  EXPECT_EQ(std::set<char>(zeichensatz.begin(), zeichensatz.end()).size(), 65u);
  for (char c : std::string_view("lIO01")) EXPECT_EQ(zeichensatz.find(c), std::string_view::npos) << c;

  ASSERT_EQ(wortliste.size(), 198u);
  EXPECT_EQ(wortliste.front(), "Anker");
  EXPECT_EQ(wortliste.back(), "Zweig");
  std::set<std::string_view> seen;
  for (auto w : wortliste) {
    EXPECT_TRUE(seen.insert(w).second) << w;
    EXPECT_GE(w.size(), 3u) << w;
    EXPECT_LE(w.size(), 8u) << w;
    EXPECT_TRUE(w[0] >= 'A' && w[0] <= 'Z') << w;
    for (char c : w.substr(1)) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
  }
}

TEST(Passwort, FormsOfTheTypes) {
  const std::regex ziffern("[0-9]{4}-[0-9]{4}-[0-9]{4}-[0-9]{4}");
  const std::regex worte("([A-Z][a-z]+-){5}[0-9]{2}");
  for (int i = 0; i < 200; ++i) {
    for (std::string typ : {"stark", "", "STARK", "unbekannt"}) {
      std::string pw(PasswortErzeugen(typ).str());
      ASSERT_EQ(pw.size(), 16u) << typ;
      for (char c : pw) ASSERT_NE(zeichensatz.find(c), std::string_view::npos) << pw;
    }
    std::string z(PasswortErzeugen("ziffern").str());
    ASSERT_TRUE(std::regex_match(z, ziffern)) << z;

    std::string w(PasswortErzeugen("worte").str());
    ASSERT_TRUE(std::regex_match(w, worte)) << w;
    std::size_t start = 0;
    for (int k = 0; k < 5; ++k) {
      std::size_t dash = w.find('-', start);
      std::string_view word(w.data() + start, dash - start);
      ASSERT_NE(std::find(wortliste.begin(), wortliste.end(), word), wortliste.end()) << w;
      start = dash + 1;
    }
  }
  EXPECT_EQ(generatePassword(0).str(), "");
  EXPECT_EQ(generatePassword(1000).size(), 1000u);
}

TEST(Passwort, GeburtstagTable) {
  const std::string achtZiffern =
      "Geburtsdatum braucht acht Ziffern im Format TTMMJJJJ — mit oder ohne Punkte, also 01.01.1970 oder 01011970";
  auto ungueltig = [](std::string datum) {
    return datum + " ist kein gültiges Datum — erwartet wird TTMMJJJJ, z.B. 01.01.1970";
  };
  struct Case {
    std::string in;
    std::string digits;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {"01.01.1970", "01011970", ""},
      {"01011970", "01011970", ""},
      {"Geb. 01-01-1970", "01011970", ""},
      {"31.02.1990", "31021990", ""},
      {"01.01.2100", "01012100", ""},
      {"01.01.1900", "01011900", ""},
      {"٠١.٠١.١٩٧٠ 01.01.1970", "01011970", ""},  // only ASCII digits count
      {"1.1.1970", "", achtZiffern},
      {"01.01.19701", "", achtZiffern},
      {"", "", achtZiffern},
      {"00.01.1970", "", ungueltig("00.01.1970")},
      {"32.01.1970", "", ungueltig("32.01.1970")},
      {"15.13.1970", "", ungueltig("15.13.1970")},
      {"15.00.1970", "", ungueltig("15.00.1970")},
      {"01.01.1899", "", ungueltig("01.01.1899")},
      {"01.01.2101", "", ungueltig("01.01.2101")},
      {"01.01.0999", "", ungueltig("01.01.999")},  // the year without leading zeros
  };
  const std::regex suffix("[0-9]{8}-[0-9]{6}");
  for (const auto& c : cases) {
    for (bool mit : {false, true}) {
      auto r = GeburtstagPasswort(c.in, mit);
      if (c.digits.empty()) {
        ASSERT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.error().message(), c.error) << c.in;
        continue;
      }
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      if (!mit) {
        EXPECT_EQ(r->str(), c.digits) << c.in;
      } else {
        const std::string pw(r->str());
        EXPECT_EQ(pw.size(), 15u) << pw;
        EXPECT_EQ(pw.substr(0, 8), c.digits) << c.in;
        EXPECT_TRUE(std::regex_match(pw, suffix)) << pw;
      }
    }
  }
}

TEST(Passwort, EntropieBits) {
  struct {
    const char* typ;
    int bits;
  } cases[] = {
      {"stark", 96}, {"worte", 44}, {"ziffern", 53}, {"geburtstag", 34},
      {"geburtstag-pur", 14}, {"", 96}, {"Worte", 96}, {"irgendwas", 96},
  };
  for (const auto& c : cases) EXPECT_EQ(EntropieBits(c.typ), c.bits) << c.typ;
}

// Pearson's chi-square statistic of counts against a uniform expectation.
template <std::size_t N>
double chiQuadrat(const std::array<long, N>& counts) {
  long total = 0;
  for (long c : counts) total += c;
  const double expected = static_cast<double>(total) / N;
  double chi = 0;
  for (long c : counts) chi += (c - expected) * (c - expected) / expected;
  return chi;
}

// Critical values of the chi-square distribution for P(X > x) = 1e-6, from
// the regularised upper incomplete gamma function Q(df/2, x/2): a uniform
// source exceeds them less than once in a million runs. No seed is fixed;
// each run draws fresh bytes from the secure source.
constexpr double kKritisch9 = 44.81;     // 9 degrees of freedom (10 digits)
constexpr double kKritisch64 = 132.79;   // 64 (65 characters)
constexpr double kKritisch197 = 306.12;  // 197 (198 words)

TEST(PasswortStatistik, CharactersAreUniform) {
  // 2000 expected per character; a generator that maps all 256 byte values
  // (b mod 65) would give the first 61 characters 4/3 of the others' share
  // and a statistic in the thousands.
  std::array<long, 65> counts{};
  std::string pw(generatePassword(65 * 2000).str());
  for (char c : pw) ++counts[zeichensatz.find(c)];
  EXPECT_LT(chiQuadrat(counts), kKritisch64);
}

TEST(PasswortStatistik, DigitsAreUniform) {
  // 100000 digits from "ziffern" passwords and the birth-date suffix, and
  // as many from zufallsIndex(10) directly.
  std::array<long, 10> counts{};
  for (int i = 0; i < 5000; ++i) {
    const platform::Secret z = PasswortErzeugen("ziffern");
    for (char c : z.str())
      if (c != '-') ++counts[c - '0'];
    auto g = GeburtstagPasswort("01.01.1970", true);
    ASSERT_TRUE(g.ok());
    for (char c : g->str().substr(9)) ++counts[c - '0'];
  }
  EXPECT_LT(chiQuadrat(counts), kKritisch9);

  std::array<long, 10> direct{};
  for (int i = 0; i < 100000; ++i) {
    int d = zufallsIndex(10);
    ASSERT_GE(d, 0);
    ASSERT_LT(d, 10);
    ++direct[d];
  }
  EXPECT_LT(chiQuadrat(direct), kKritisch9);
}

TEST(PasswortStatistik, WordsAreUniform) {
  // About 505 expected per word.
  std::array<long, 198> counts{};
  for (int i = 0; i < 20000; ++i) {
    std::string w(PasswortErzeugen("worte").str());
    std::size_t start = 0;
    for (int k = 0; k < 5; ++k) {
      std::size_t dash = w.find('-', start);
      std::string_view word(w.data() + start, dash - start);
      auto it = std::find(wortliste.begin(), wortliste.end(), word);
      ASSERT_NE(it, wortliste.end());
      ++counts[static_cast<std::size_t>(it - wortliste.begin())];
      start = dash + 1;
    }
  }
  EXPECT_LT(chiQuadrat(counts), kKritisch197);
}

}  // namespace
}  // namespace strovo
