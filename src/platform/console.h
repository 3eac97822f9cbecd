// The programs' output. Every line either program prints goes through here:
// a console window gets each text whole, as UTF-16, so that umlauts, the
// dash and the ellipsis show as they are (the C runtime hands a console
// UTF-8 byte by byte, and older consoles show each piece of a split
// sequence as a replacement character); a pipe or a file gets the exact
// UTF-8 bytes, the same on every system.
#pragma once

#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace platform {

// Writes the UTF-8 text to `to`, which is stdout or stderr. Output to a
// file or pipe stays in the stream's buffer as fwrite leaves it; output to
// a console is written at once, after what the buffer held.
void WriteText(std::FILE* to, std::string_view utf8);

// Streams over WriteText for code that writes with <<: what was written
// goes out whole at each flush (std::flush, std::endl) and when the
// program ends. The buffer is wiped after each flush, since some lines
// carry a password or a recovery key.
std::ostream& Out();
std::ostream& Err();

// One line typed into the console window that is standard input: the text
// as UTF-8 up to and including its line end ("\r\n"), whatever code page
// the console reads in (a console hands byte reads its text in that code
// page, which is not UTF-8). Ctrl+Z at the start of a line ends the input:
// the result is empty. nullopt when standard input is no console window,
// always on Linux, whose terminals hand over the typed bytes as they are.
// The text is a secret.
std::optional<Secret> ReadConsoleLine();

}  // namespace platform
