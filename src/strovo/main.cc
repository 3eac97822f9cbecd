// strovo, the administrator's container tool: one command per run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/names.h"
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

// Started by a double-click, the program has a console window of its own
// that would close with the usage text before anyone could read it.
[[noreturn]] void startedFromExplorer() {
  std::string name = "strovo.exe";
  if (auto p = platform::ProgramPath()) name = platform::PathToUtf8(p->filename());
  strovo::Print(
      "%s ist ein Kommandozeilen-Werkzeug und wird in der Eingabeaufforderung gestartet, nicht per Doppelklick.\n"
      "\n"
      "So geht es: Im Explorer den Ordner mit %s \u00f6ffnen, oben in die Adresszeile cmd eingeben und die "
      "Eingabetaste dr\u00fccken. Im Fenster, das sich \u00f6ffnet, zum Beispiel\n"
      "\n"
      "  %s -h\n"
      "\n"
      "eingeben.\n"
      "\n"
      "Weiter mit einer beliebigen Taste \u2026\n",
      {name, name, name});
  std::fflush(stdout);
  platform::WaitForKey();
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  platform::InitConsole();
  std::vector<std::string> args = platform::Utf8Args(argc, argv);
  if (args.size() < 2) {
    if (platform::OwnsConsoleAlone()) startedFromExplorer();
    strovo::usage();
  }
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
    // A message can carry an entry name from a container: shown escaped.
    strovo::Print(stderr, "Fehler: %s\n", {names::Printable(st.error().message())});
    return 1;
  }
  return 0;
}
