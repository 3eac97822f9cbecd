// The password generator of the provision command: five password types,
// the birth-date variant with its checks, and the entropy figure reported
// for each type. Every draw comes from the platform's secure random source.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/secret.h"

namespace strovo {

// The 65 characters of the strong type: no l, I, O, 0 or 1.
inline constexpr std::string_view zeichensatz =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!@#$%*-_";

// The word list of the "worte" type.
extern const std::array<std::string_view, 198> wortliste;

// A uniform integer in 0 … n-1 from the secure random source. Ends the
// program with "kein Zufall verfügbar: …" when the source fails.
int zufallsIndex(int n);

// n characters of zeichensatz, each equally likely.
platform::Secret generatePassword(int n);

// "worte": five list words and two digits joined by "-"; "ziffern": 16
// digits in four groups of four; anything else: generatePassword(16).
platform::Secret PasswortErzeugen(std::string_view typ);

// The eight digits of a birth date (TTMMJJJJ, any other characters are
// dropped), with "-" and six random digits when mitZusatz is set.
Result<platform::Secret> GeburtstagPasswort(std::string_view datum, bool mitZusatz);

// The bits the type name stands for (not measured on a password).
int EntropieBits(std::string_view typ);

}  // namespace strovo
