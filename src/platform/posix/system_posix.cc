// Process-level services on Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/system.h"

extern char** environ;

namespace platform {

using strovo::Error;
using strovo::Result;
using strovo::Status;

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

Result<std::filesystem::path> ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("program path: " + ec.message());
  return p;
}

namespace {
bool OnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}
}  // namespace

Status OpenBrowser(std::string_view url) {
  // xdg-open hands the address to the desktop's default browser. It is
  // started without waiting; the url is one argument, never shell text.
  if (!OnPath("xdg-open")) return Error("xdg-open nicht gefunden");
  std::string u(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, u.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The browser starts with no signal blocked, whatever this program
  // holds back (see OnTerminationRequest).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error(std::string("xdg-open: ") + std::strerror(rc));
  // Reap it in the background so no zombie stays behind.
  signal(SIGCHLD, SIG_IGN);
  return Status::Ok();
}

Status HideFile(const std::filesystem::path&) {
  // Linux has no hidden attribute: names beginning with a dot and the
  // .hidden list of file managers do that job.
  return Status::Ok();
}

std::vector<std::string> Utf8Args(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void InitConsole() {}

std::filesystem::path PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }
std::string PathToUtf8(const std::filesystem::path& p) { return p.string(); }

namespace {
sigset_t TerminationSignals() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&s, sig);
  return s;
}
}  // namespace

HoldTermination::HoldTermination() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t hold = TerminationSignals();
  held_ = pthread_sigmask(SIG_BLOCK, &hold, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

HoldTermination::~HoldTermination() {
  if (held_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

void OnTerminationRequest(std::function<void()> fn) {
  // A signal the parent set to be ignored (nohup does that with hang-up)
  // stays ignored.
  sigset_t set = TerminationSignals();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) sigdelset(&set, sig);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The waiting thread lives as long as the process; it keeps its own
  // copy of the set and of fn.
  try {
    std::thread([set, fn = std::move(fn)] {
      bool called = false;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (called) continue;
        called = true;
        if (fn) fn();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the signals keep their usual effect rather
    // than go unheard.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

Result<std::filesystem::path> TargetFolder(std::string_view utf8, std::string_view) {
  return std::filesystem::path(std::string(utf8));
}

std::filesystem::path LongPath(const std::filesystem::path& p) { return p; }

void ListenerSocketOptions(std::uintptr_t) {}

bool OwnsConsoleAlone() { return false; }
void WaitForKey() {}

std::string LastSocketErrorMessage() { return std::system_category().message(errno); }

}  // namespace platform
