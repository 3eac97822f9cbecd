// The command handlers of the strovo tool. Each receives the arguments
// after its command word and returns success or an error; main prints the
// error once. Handlers print their own results on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vault {
class Vault;
}

namespace strovo {

using Args = std::vector<std::string>;

// Prints the usage text on standard output and ends the process with
// status 2. Handlers call it when they have fewer arguments than needed.
[[noreturn]] void usage();

Status cmdCreate(const Args& args);
Status cmdAdd(const Args& args);
Status cmdList(const Args& args);
Status cmdExtract(const Args& args);
Status cmdInfo(const Args& args);
Status cmdPack(const Args& args);
Status cmdUnpack(const Args& args);
Status cmdClone(const Args& args);
Status cmdProvision(const Args& args);
Status cmdPasswd(const Args& args);
Status cmdCompanyKey(const Args& args);
Status cmdVerify(const Args& args);
Status cmdCompact(const Args& args);

// The work of pack and unpack on an open container. PackInto finds every
// file below folder first, then adds them in one batch (container: the
// container's own path, never packed into itself); its per-file lines are
// collected in totals.lines, for the caller to print once they are stored.
// UnpackTo prints its lines on standard output and writes every entry
// with a safe name below target; the others, and entries that cannot be
// read (no file is left for them), are skipped with a line on standard
// error.
struct PackTotals {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  std::string lines;
};
Status PackInto(vault::Vault& v, const std::filesystem::path& folder, const std::filesystem::path& container,
                PackTotals& totals);
Status UnpackTo(vault::Vault& v, const std::filesystem::path& container, const std::filesystem::path& target);

// True when an entry name may be written below unpack's target folder: not
// empty, not absolute or rooted, no ".." component (between '/' and '\'),
// no ':' and no NUL byte anywhere.
bool sicherRelativ(std::string_view name);
// The output path of an entry that passed sicherRelativ: below target,
// cleaned of "." steps and doubled separators.
std::filesystem::path unpackPath(const std::filesystem::path& target, std::string_view name);

}  // namespace strovo
