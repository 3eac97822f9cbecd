/*
 * Draws passwords from the platform's random source and works out a nominal entropy for each type
 * name. PasswortErzeugen picks a recipe by name and leaves names it doesn't know to
 * generatePassword; GeburtstagPasswort is the one generator that can refuse its input. Single
 * digits and words go through zufallsIndex, while generatePassword draws its bytes in bulk. A
 * failed draw ends the process instead of returning, so no caller has to handle a half-random
 * password. EntropieBits restates the recipes as arithmetic, so a changed recipe needs its formula
 * changed too.
 */
#include "strovo/passwort.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/format.h"
#include "platform/crypto.h"

namespace strovo {

// An entry is worth log2(198), about 7.63 bits, only while the entries stay distinct. The length
// is fixed in the type, so removing a word without lowering it would compile and leave an empty
// entry.
const std::array<std::string_view, 198> wortliste = {
    "Anker",   "Apfel",   "Balkon",  "Banane",  "Baum",     "Berg",    "Besen",   "Bild",    "Blume",
    "Boden",   "Bogen",   "Brett",   "Brief",   "Bruecke",  "Buch",    "Burg",    "Dach",    "Damm",
    "Decke",   "Delfin",  "Diamant", "Donner",  "Dorf",     "Drache",  "Druck",   "Duene",   "Ebene",
    "Ecke",    "Eiche",   "Eimer",   "Eisen",   "Elefant",  "Ente",    "Erde",    "Falke",   "Faden",
    "Feder",   "Feld",    "Fenster", "Ferse",   "Feuer",    "Fisch",   "Flasche", "Fluss",   "Forst",
    "Frosch",  "Fuchs",   "Gabel",   "Garten",  "Gebirge",  "Geige",   "Glocke",  "Gras",    "Hafen",
    "Hammer",  "Hase",    "Haus",    "Hecke",   "Helm",     "Herbst",  "Himmel",  "Hirsch",  "Holz",
    "Honig",   "Huegel",  "Hund",    "Insel",   "Jacke",    "Jaeger",  "Kabel",   "Kaefer",  "Kamin",
    "Kanal",   "Karte",   "Kasten",  "Kerze",   "Kette",    "Kiesel",  "Kirche",  "Kissen",  "Klinge",
    "Knopf",   "Koffer",  "Kompass", "Korb",    "Kran",     "Kreide",  "Kreis",   "Krone",   "Kueche",
    "Kugel",   "Lampe",   "Laterne", "Leiter",  "Licht",    "Linde",   "Loeffel", "Luchs",   "Magnet",
    "Mantel",  "Markt",   "Mauer",   "Meer",    "Messer",   "Motor",   "Muehle",  "Mund",    "Nadel",
    "Nagel",   "Nebel",   "Nest",    "Netz",    "Ofen",     "Orkan",   "Palme",   "Panzer",  "Papier",
    "Pfeil",   "Pferd",   "Pflanze", "Pilz",    "Platte",   "Punkt",   "Quelle",  "Rabe",    "Rahmen",
    "Rakete",  "Rasen",   "Regen",   "Reifen",  "Riegel",   "Riese",   "Ring",    "Ritter",  "Rose",
    "Ruder",   "Sand",    "Saeule",  "Schatten", "Schiff",  "Schloss", "Schnee",  "Schnur",  "Schrank",
    "Schwan",  "Segel",   "Seil",    "Sessel",  "Silber",   "Spiegel", "Spinne",  "Sprung",  "Stadt",
    "Stahl",   "Stein",   "Stern",   "Stiefel", "Strand",   "Strom",   "Stube",   "Sturm",   "Tafel",
    "Tanne",   "Tasche",  "Taube",   "Teller",  "Teppich",  "Tiger",   "Tinte",   "Tisch",   "Trommel",
    "Tunnel",  "Turm",    "Uhr",     "Ufer",    "Vogel",    "Vulkan",  "Wagen",   "Waage",   "Wald",
    "Wange",   "Wasser",  "Weiher",  "Welle",   "Wiese",    "Wolke",   "Wolf",    "Wurzel",  "Zange",
    "Zaun",    "Zebra",   "Zeiger",  "Zelt",    "Ziegel",   "Zimmer",  "Zirkel",  "Zucker",  "Zweig",
};

namespace {

// Without a working secure random source no password may be made at all;
// nothing weaker is tried.
[[noreturn]] void noRandomness(const Error& cause) {
  // Text still buffered for standard output goes out first, so that it appears ahead of the error.
  std::fflush(stdout);
  Print(stderr, "kein Zufall verfügbar: %s\n", {cause.message()});
  std::exit(1);
}

void fillRandom(std::uint8_t* buf, std::size_t len) {
  if (Status st = platform::RandomFill(buf, len); !st) noRandomness(st.error());
}

// Enters only the estimate, as about 14.4 bits; GeburtstagPasswort accepts the years 1900 to 2100,
// which is a wider range.
constexpr int kDatumsVarianten = 21915;  // birth dates the estimate assumes

}  // namespace

// n must be at least 1; a negative n would become a huge unsigned bound.
int zufallsIndex(int n) {
  auto r = platform::RandomBelow(static_cast<std::uint64_t>(n));
  if (!r) noRandomness(r.error());
  return static_cast<int>(*r);
}

// n must not be negative; 0 gives an empty password.
platform::Secret generatePassword(int n) {
  static_assert(zeichensatz.size() == 65);
  constexpr unsigned kGrenze = 3 * zeichensatz.size();  // 195: each character has three byte values
  platform::Secret pw;
  pw.reserve(static_cast<std::size_t>(n));
  platform::Secret buf;  // the random bytes say which characters were drawn
  // About 195 of 256 byte values are usable, so 2n bytes give some 1.5n characters and one round
  // is usually enough; the outer loop refills when it isn't.
  buf.resize(2 * static_cast<std::size_t>(n));
  while (pw.size() < static_cast<std::size_t>(n)) {
    fillRandom(buf.data(), buf.size());
    for (std::uint8_t b : buf.view()) {
      // Dropping 195 to 255 keeps the modulo even: 0, 65 and 130 all give "a", but 195 would give
      // it a fourth chance.
      if (b >= kGrenze) continue;
      pw += zeichensatz[b % zeichensatz.size()];
      if (pw.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return pw;
}

// The birth-date types are not known here and would get the strong password, so callers must
// branch to GeburtstagPasswort first.
platform::Secret PasswortErzeugen(std::string_view typ) {
  if (typ == "worte") {
    platform::Secret pw;
    for (int i = 0; i < 5; ++i) {
      if (i > 0) pw += '-';
      pw += wortliste[static_cast<std::size_t>(zufallsIndex(static_cast<int>(wortliste.size())))];
    }
    // The two-digit number is drawn digit by digit without bias, so the
    // reported log2(100) bits hold.
    pw += '-';
    pw += static_cast<char>('0' + zufallsIndex(10));
    pw += static_cast<char>('0' + zufallsIndex(10));
    return pw;
  }
  if (typ == "ziffern") {
    platform::Secret pw;
    for (int i = 0; i < 16; ++i) {
      // Dashes go before digits 4, 8 and 12, counted from 0, which makes 19 characters in all.
      if (i > 0 && i % 4 == 0) pw += '-';
      pw += static_cast<char>('0' + zufallsIndex(10));
    }
    return pw;
  }
  return generatePassword(16);
}

Result<platform::Secret> GeburtstagPasswort(std::string_view datum, bool mitZusatz) {
  platform::Secret ziffern;
  // "03.07.1985" becomes 03071985, read below as day 3, month 7, year 1985; "3.7.1985" leaves six
  // digits and is refused.
  for (char c : datum)
    if (c >= '0' && c <= '9') ziffern += c;
  if (ziffern.size() != 8)
    return Error(
        "Geburtsdatum braucht acht Ziffern im Format TTMMJJJJ — mit oder ohne Punkte, also 01.01.1970 "
        "oder 01011970");
  auto zahl = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (ziffern.str()[i] - '0');
    return v;
  };
  int tag = zahl(0, 2), monat = zahl(2, 2), jahr = zahl(4, 4);
  if (tag < 1 || tag > 31 || monat < 1 || monat > 12 || jahr < 1900 || jahr > 2100) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%d ist kein gültiges Datum — erwartet wird TTMMJJJJ, z.B. 01.01.1970",
                  tag, monat, jahr);
    return Error(buf);
  }
  if (!mitZusatz) return ziffern;
  platform::Secret pw;
  pw.append(ziffern.str());
  pw += '-';
  for (int i = 0; i < 6; ++i) pw += static_cast<char>('0' + zufallsIndex(10));
  return pw;
}

int EntropieBits(std::string_view typ) {
  double bits;
  if (typ == "worte") {
    bits = 5 * std::log2(static_cast<double>(wortliste.size())) + std::log2(100.0);
  } else if (typ == "ziffern") {
    bits = 16 * std::log2(10.0);
  } else if (typ == "geburtstag") {
    bits = 6 * std::log2(10.0) + std::log2(static_cast<double>(kDatumsVarianten));
  } else if (typ == "geburtstag-pur") {
    bits = std::log2(static_cast<double>(kDatumsVarianten));
  } else {
    return 96;  // 16 characters of 65: 96.36 bits
  }
  // The cast rounds down, so the figure never overstates: "worte" has 44.79 bits and reports 44,
  // "ziffern" 53, "geburtstag" 34 and "geburtstag-pur" 14.
  return static_cast<int>(bits);
}

}  // namespace strovo
