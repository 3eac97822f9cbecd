// strovo-unlock: finds the container beside itself, serves the page on
// 127.0.0.1 behind a random token, opens the browser and runs until the
// container is sealed again.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/flags.h"
#include "common/names.h"
#include "common/thread_annotations.h"
#include "common/version.h"
#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/system.h"
#include "unlock/connection.h"
#include "unlock/locate.h"
#include "unlock/server.h"

namespace fs = std::filesystem;

namespace {

// Where a request to end the process (Ctrl+C, `kill`, a closing session)
// goes. Once the server stands, it ends the run like a seal: the open
// container is closed under the container lock, after the write under way,
// and the program says "Versiegelt.". Before that, and while standard input
// is read, nothing is open and the process ends at once.
struct Ending {
  strovo::Mutex m;
  unlock::Server* server GUARDED_BY(m) = nullptr;
  bool waitingForInput GUARDED_BY(m) = false;
  bool requested GUARDED_BY(m) = false;

  void Request() {
    strovo::MutexLock lk(m);
    requested = true;
    if (server && !waitingForInput) {
      server->Done().Raise();
      return;
    }
    endNow();
  }
  void Serve(unlock::Server* s) {
    strovo::MutexLock lk(m);
    server = s;
  }
  // A request that came just before the wait for input ends the program
  // too, instead of waiting for input behind it.
  void WaitingForInput(bool w) {
    strovo::MutexLock lk(m);
    if (w && requested) endNow();
    waitingForInput = w;
  }

 private:
  [[noreturn]] static void endNow() {
    // Not fflush(nullptr): that would wait for standard input, which the
    // main thread may hold while it reads.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
};

Ending ending;

[[noreturn]] void fatal(const std::string& msg) {
  ending.Serve(nullptr);
  platform::Err() << "Fehler: " << msg << "\n" << "Fenster schließt in 20 Sekunden.\n" << std::flush;
  std::this_thread::sleep_for(std::chrono::seconds(20));
  std::fflush(nullptr);
  std::_Exit(1);
}

// One line of standard input without its line end; carriage returns and
// line feeds at its end are removed, nothing else. The line is a secret:
// read without the C library's buffer, no copy stays behind.
platform::Secret readSecretLine() {
  platform::Secret line = platform::ReadStdinLine();
  std::size_t n = line.size();
  while (n > 0 && (line.str()[n - 1] == '\n' || line.str()[n - 1] == '\r')) --n;
  line.resize(n);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // The vault key and the password live in this process: no core file or
  // crash dump may carry them away.
  platform::KeepSecretsInMemory();
  platform::InitConsole();
  std::vector<std::string> args = platform::Utf8Args(argc, argv);

  // The version for bug reports, as the only argument. It is no flag of the
  // parser, so that its usage text stays as it is.
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-version")) {
    platform::Out() << "strovo-unlock " << version::kVersion << "\n" << std::flush;
    return 0;
  }

  std::string f;
  bool noBrowser = false;
  bool passwordStdin = false;
  // Help and messages name the program as it lies on the disk (on the
  // stick: Entsperren-Windows.exe).
  std::string programName = "strovo-unlock";
  fs::path programDir;
  if (auto p = platform::ProgramPath()) {
    programDir = p->parent_path();
    if (!p->filename().empty()) programName = platform::PathToUtf8(p->filename());
  }
  flags::FlagSet fl(programName);
  fl.String(&f, "f", "", "Pfad zum .strovo-Container (Standard: neben dem Programm suchen)");
  fl.Bool(&noBrowser, "no-browser", false, "Browser nicht automatisch öffnen");
  fl.Bool(&passwordStdin, "password-stdin", false, "Passwort von der Standardeingabe lesen und sofort entsperren");
  auto parsed = fl.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!parsed.ok()) {
    platform::Err() << parsed.output << std::flush;
    return parsed.exitCode();
  }

  // Before any other thread starts (the key derivation of -password-stdin
  // runs several), so that every thread leaves these requests to it.
  platform::OnTerminationRequest([] { ending.Request(); });

  std::error_code ec;
  fs::path workDir = fs::current_path(ec);
  if (ec) workDir.clear();
  auto path = unlock::Locate(f, programDir, workDir, programName);
  if (!path) fatal(path.error().message());

  auto token = unlock::NewToken();
  if (!token) fatal(token.error().message());

  unlock::Server server(*path, *token);
  // One run per stick: this run holds the container from now to its end.
  // A second start finds it held and says where the stick is open instead
  // of serving a second writer. A file that cannot be opened at all shows
  // later, as the error of an unlock attempt.
  if (auto claim = vault::Claim(*path)) {
    server.SetClaim(std::move(*claim));
  } else if (claim.error().is(vault::ErrBusy)) {
    fatal(unlock::kAlreadyOpen);
  }

  unlock::HttpServer http;
  server.Register(http);
  int port = http.bind_to_any_port("127.0.0.1");
  if (port < 0) fatal("listen tcp 127.0.0.1:0: " + platform::LastSocketErrorMessage());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/?t=" + *token;
  ending.Serve(&server);

  if (passwordStdin) {
    ending.WaitingForInput(true);
    platform::Secret secret = readSecretLine();
    ending.WaitingForInput(false);
    if (!secret.empty()) {
      if (auto st = server.Unlock(secret.str())) {
        platform::Out() << "Entsperrt.\n" << std::flush;
      } else {
        platform::Err() << "Automatisches Entsperren fehlgeschlagen: " << unlock::UserError(st.error()) << "\n" << std::flush;
      }
    }
  }

  std::thread serving([&] { (void)http.listen_after_bind(); });
  serving.detach();
  std::thread watcher([&] { server.WatchIdle(); });
  watcher.detach();

  platform::Out() << "Trelk Vault — " << names::Printable(platform::PathToUtf8(path->filename())) << "\n"
            << "Oberfläche: " << url << "\n"
            << std::flush;
  if (!noBrowser) {
    if (auto st = platform::OpenBrowser(url); !st) {
      platform::Out() << "Browser konnte nicht geöffnet werden. Adresse bitte manuell aufrufen.\n" << std::flush;
    }
  }

  server.Done().Wait();
  server.Shutdown();
  platform::EndBrowserStart();
  platform::Out() << "Versiegelt.\n" << std::flush;
  // Requests still under way end with the process.
  std::fflush(nullptr);
  std::_Exit(0);
}
