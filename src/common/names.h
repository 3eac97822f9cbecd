// The one rule for entry names: which names a container may store, which
// names can be created as files on this system, and how a name is shown on
// a terminal.
//
// A stored name is one or more elements joined by "/" (add and uploads
// store one element, pack a relative path). Every element must be a name
// that a file system can hold: not empty, not "." or "..", no control
// character (U+0000..U+001F, U+007F..U+009F) and at most 255 bytes of
// UTF-8. Names that break the rule are refused where they would be stored
// and skipped where a container from elsewhere is written out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace names {

// The longest element a file system holds, in bytes of UTF-8.
constexpr std::size_t kMaxElementBytes = 255;

// Whose rule decides which names can be created as files.
enum class System { kPosix, kWindows };

// The system this program runs on.
System Native();

// Why one element (no "/" in it) cannot be stored: a short German reason
// ("leerer Name", "Steuerzeichen im Namen", ...), or nothing when it can.
std::optional<std::string> ElementProblem(std::string_view element);

// The same for a whole stored name, element by element.
std::optional<std::string> StoredNameProblem(std::string_view name);

// The name a file is stored under when only its last element counts (add,
// provision's content, an upload's client-side name): the text after the
// last "/" or "\", with a drive prefix ("C:") removed; separators at the
// end are ignored ("a/b/" gives "b").
std::string FinalElement(std::string_view name);

// Why one element cannot be created as a file or folder on the given
// system (its own rule on top of ElementProblem), or nothing when it can.
// Windows: no device name (CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, also
// with an extension), no final dot or blank, none of < > : " / \ | ? *.
std::optional<std::string> CreatableProblem(std::string_view element, System sys = Native());

// The error for a name that may not be stored: "„name“ ist kein gültiger
// Dateiname: reason" with the name in Printable form.
std::string RefusalMessage(std::string_view name, std::string_view reason);

// name as it may be shown on a terminal: every control character (C0, DEL
// and the C1 range U+0080..U+009F) and every byte that is not part of valid
// UTF-8 appears as a visible escape ("\x1B", "\u009B"); every other byte
// stays as it is.
std::string Printable(std::string_view name);

}  // namespace names
