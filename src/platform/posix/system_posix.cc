// Process-level services on Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/crypto.h"
#include "platform/file.h"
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

namespace {

// The start file that hands the browser its address, and its folder.
std::mutex startMu;
std::string startFile, startDir;

std::string HtmlEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string JsString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// A path as a file URL: bytes outside the unreserved set and "/" escaped.
std::string FileUrl(std::string_view path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    }
  }
  return out;
}

// Writes the start file into a new folder that only this user can enter;
// gives its path.
Result<std::string> WriteStartFile(std::string_view url) {
  std::string base;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    struct stat st;
    if (v && *v == '/' && ::stat(v, &st) == 0 && S_ISDIR(st.st_mode) && ::access(v, W_OK | X_OK) == 0) {
      base = v;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  std::string dir = base + "/strovo-XXXXXX";
  if (!::mkdtemp(dir.data())) return Error(std::string("Startdatei: ") + std::strerror(errno));  // 0700
  std::string file = dir + "/start.html";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    ::rmdir(dir.c_str());
    return Error(std::string("Startdatei: ") + std::strerror(e));
  }
  const std::string page = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + HtmlEscaped(url) + "\">\n"
                           "<script>location.replace(" + JsString(url) + ");</script>\n"
                           "<a href=\"" + HtmlEscaped(url) + "\">Trelk Vault \u00f6ffnen</a>\n";
  bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    return Error("Startdatei: nicht geschrieben");
  }
  std::lock_guard<std::mutex> lk(startMu);
  startFile = file;
  startDir = dir;
  return file;
}

}  // namespace

Status OpenBrowser(std::string_view url) {
  // xdg-open hands the page to the desktop's default browser, started
  // without waiting. The address holds the access token, and a command
  // line is readable by every user of the machine (ps, /proc): the browser
  // is sent to a start file instead, which only this user can read and
  // which forwards it to the address.
  if (!OnPath("xdg-open")) return Error("xdg-open nicht gefunden");
  auto file = WriteStartFile(url);
  if (!file.ok()) return file.error();
  std::string u = FileUrl(*file);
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
  if (rc != 0) {
    EndBrowserStart();
    return Error(std::string("xdg-open: ") + std::strerror(rc));
  }
  // Reap it in the background so no zombie stays behind.
  signal(SIGCHLD, SIG_IGN);
  return Status::Ok();
}

void EndBrowserStart() {
  std::lock_guard<std::mutex> lk(startMu);
  if (!startFile.empty()) ::unlink(startFile.c_str());
  if (!startDir.empty()) ::rmdir(startDir.c_str());
  startFile.clear();
  startDir.clear();
}

Secret ReadStdinLine() {
  Secret line;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void KeepSecretsInMemory() {
  // No core file, and no other process of this user may read this
  // process's memory or attach to it.
  struct rlimit none {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void LockInMemory(const void* p, std::size_t len) {
  if (p && len) (void)::mlock(p, len);
}

void UnlockFromMemory(const void* p, std::size_t len) {
  if (p && len) (void)::munlock(p, len);
}

Status HideFile(const std::filesystem::path& path) {
#if defined(__linux__)
  // On a FAT medium (vfat, msdos) the kernel sets the attribute byte that
  // Windows reads: hidden and system, as the Windows build sets them. Other
  // file systems have no such byte (exFAT's driver offers no ioctl for it);
  // there names beginning with a dot and the .hidden list of file managers
  // do the job, and nothing is done here. O_NONBLOCK keeps a FIFO from
  // stalling the open; O_NOFOLLOW leaves a link's target alone.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Status::Ok();
    return SystemError("attributes", path);
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct statfs sfs {};
  if (::fstatfs(fd, &sfs) != 0 || sfs.f_type != MSDOS_SUPER_MAGIC) return Status::Ok();
  std::uint32_t attrs = 0;
  if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs) != 0) {
    if (errno == ENOTTY || errno == EINVAL) return Status::Ok();
    return SystemError("attributes", path);
  }
  if ((attrs & (ATTR_HIDDEN | ATTR_SYS)) == (ATTR_HIDDEN | ATTR_SYS)) return Status::Ok();
  attrs |= ATTR_HIDDEN | ATTR_SYS;
  if (::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attrs) != 0) return SystemError("attributes", path);
  return Status::Ok();
#else
  // No hidden attribute here: names beginning with a dot and the .hidden
  // list of file managers do that job.
  (void)path;
  return Status::Ok();
#endif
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
