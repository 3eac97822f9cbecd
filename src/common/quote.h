// Quoting a text the way Go's %q verb does: double quotes around it, a
// backslash before every backslash and double quote, characters that are
// not printable as backslash escapes (\n, \t, \x1b, \u200b, ...), invalid
// UTF-8 bytes as \xHH, and every printable character, non-ASCII included,
// unchanged. Used where a peer or a script reads our output the way it
// was first written (the clone command's JSON line, the flag parser's
// complaints and defaults).
#pragma once

#include <string>
#include <string_view>

namespace quote {

std::string Go(std::string_view s);

// Whether a code point counts as printable for Go(): letters, marks,
// numbers, punctuation, symbols and the ASCII blank. The non-ASCII part is
// a table of the unprintable ranges that occur in practice (controls,
// format characters, separators other than the blank, private use and
// non-characters); unassigned code points count as printable.
bool Printable(char32_t r);

}  // namespace quote
