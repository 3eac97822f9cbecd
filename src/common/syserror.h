// System errors as both programs show them: the project's German words
// first (what failed, on which file), the system's own reason after them,
// and for the failures sticks are known for a hint:
//
//   Schreiben fehlgeschlagen: E:\.trelk\Stick.strovo (No space left on device) — der Datenträger ist voll.
//
// The platform layer turns its error codes into a SysKind and the reason
// text and calls SystemFailure; nothing else builds such messages.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace strovo {

// op names what failed: one of the keys open, create, read, write, sync,
// truncate, stat, close, mkdir, readdir, rename, remove, copy, attributes,
// statfs, lock (given in German in the message), or German words of the
// caller's own. file is the path as UTF-8 and may be empty.
Error SystemFailure(std::string_view op, std::string_view file, std::string_view reason, SysKind kind);

// The hint for a kind, ending in a full stop; empty for None and Other.
std::string_view SysHint(SysKind kind);

}  // namespace strovo
