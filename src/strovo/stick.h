// The stick's layout: unlock programs at the root for the chosen systems,
// everything else hidden, the stick folder .trelk with the container and
// its companion files. And the file copies that provision and clone make.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.h"

namespace strovo {

namespace fs = std::filesystem;


// The unlock program's name at the root for a system key (windows, linux,
// macos); empty for another key.
std::string_view ProgramName(std::string_view system);

// The selected system keys: "windows", "macos", "linux". The text is a
// comma-separated list (win, windows, mac, macos, darwin, linux, all,
// alle; any letter case); nothing recognised means windows.
std::set<std::string> systemeLesen(std::string_view systems);

// Arranges the drive root after provisioning: moves programs of systems
// not selected into .trelk/andere-systeme, copies LIESMICH.txt into the
// stick folder, writes vault.ico and autorun.inf for an icon, hides every
// root entry but the visible ones and lists them in .hidden. Fails only
// when a program cannot be moved.
Status aufraeumen(const fs::path& drive, const fs::path& stick, const fs::path& icon, std::string_view label,
                  std::string_view systems);

// The exact bytes of autorun.inf for a label (CRLF line ends).
std::string AutorunText(std::string_view label);

// Hides a file or folder. On Windows it sets the hidden and system
// attributes. Linux has no such attribute: there the entries of the stick
// stay hidden through their dot names (.trelk, .hidden) and the .hidden
// list that file managers honour, and this returns success unchanged.
Status verstecken(const fs::path& path);

// Copies one file's bytes; dst is created or truncated (permission bits
// 0666 before the umask). Neither attributes nor times are carried over.
// Refuses, before touching anything, when dst is src itself (the same
// file under another name included): the copy would truncate its source.
Status kopiere(const fs::path& src, const fs::path& dst);

// Copies a file, or a folder with everything below it (folders 0755).
Status kopiereBaum(const fs::path& src, const fs::path& dst);

// The container that already lies in the stick folder of drive: the first
// name ending in ".strovo" in byte order, the one the unlock program would
// open. Empty when there is none (or no stick folder).
fs::path ExistingContainer(const fs::path& drive);
// The refusal for a drive that holds a container already: a second one
// beside it would leave the unlock program opening either of the two.
Error StickTakenError(const fs::path& container);

// A recursive folder walk in the manner of Go's filepath.Walk: the root
// first, then every entry below it, folders before their contents, names
// in ascending byte order, links not followed. fn gets the path, whether
// it is a folder, and the error met reading it (nullptr if none); the
// walk stops at the first error fn returns and yields it.
using WalkFunc = std::function<Status(const fs::path& path, bool isDir, const Error* err)>;
Status walk(const fs::path& root, const WalkFunc& fn);

// The visit function that recreates every visited folder and file of
// srcRoot under dstRoot (files with their source's permission bits). It
// refuses a dstRoot that is srcRoot or lies inside it, where the walk
// would copy its own copies without end.
WalkFunc copyTree(const fs::path& srcRoot, const fs::path& dstRoot);

}  // namespace strovo
