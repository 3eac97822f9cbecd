// strovo, the administrator's container tool: one command per run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/version.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "strovo/cmd_util.h"
#include "strovo/commands.h"

namespace {

struct Command {
  const char* word;
  strovo::Status (*handler)(const strovo::Args&);
};

constexpr Command kCommands[] = {
    {"create", strovo::cmdCreate},   {"add", strovo::cmdAdd},
    {"list", strovo::cmdList},       {"extract", strovo::cmdExtract},
    {"info", strovo::cmdInfo},       {"pack", strovo::cmdPack},
    {"unpack", strovo::cmdUnpack},   {"clone", strovo::cmdClone},
    {"provision", strovo::cmdProvision}, {"passwd", strovo::cmdPasswd},
    {"companykey", strovo::cmdCompanyKey}, {"verify", strovo::cmdVerify},
    {"compact", strovo::cmdCompact},
};

}  // namespace

int main(int argc, char** argv) {
  platform::InitConsole();
  std::vector<std::string> args = platform::Utf8Args(argc, argv);
  if (args.size() < 2) strovo::usage();
  // The version for bug reports; not a command, so the usage text does not
  // list it.
  if (args[1] == "--version" || args[1] == "-version") {
    strovo::Print("strovo %s\n", {version::kVersion});
    std::fflush(stdout);
    return 0;
  }

  const Command* cmd = nullptr;
  for (const auto& c : kCommands) {
    if (args[1] == c.word) cmd = &c;
  }
  if (!cmd) strovo::usage();

  strovo::Args rest(args.begin() + 2, args.end());
  strovo::Status st = cmd->handler(rest);
  // Passwords, keys and recovery keys come as arguments: no copy outlives
  // the command.
  for (auto* list : {&args, &rest})
    for (std::string& a : *list)
      if (!a.empty()) platform::SecureWipe(a.data(), a.size());
  if (st.ok()) st = strovo::FlushOutput();
  std::fflush(stdout);
  if (!st.ok()) {
    strovo::Print(stderr, "Fehler: %s\n", {st.error().message()});
    return 1;
  }
  return 0;
}
