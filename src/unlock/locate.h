// Finding the container beside the program, and the user's wording for the
// engine's unlock errors.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace unlock {

// The container path: f unchanged when it is not empty; otherwise the
// first *.strovo (in byte order of the names) in .trelk beside the program
// or directly in the program folder, then in .trelk of up to three parent
// folders, then in .trelk of the working folder or directly in it. An
// empty programDir or workDir is skipped. programName is the name the
// message for no container tells the user to start.
strovo::Result<std::filesystem::path> Locate(const std::string& f, const std::filesystem::path& programDir,
                                             const std::filesystem::path& workDir,
                                             const std::string& programName = "strovo-unlock");

// The message shown for an error of vault::Open.
std::string UserError(const strovo::Error& err);

// What the recipient is told when another run of the unlock program (or
// another program) holds the stick's container.
extern const char* const kAlreadyOpen;

}  // namespace unlock
