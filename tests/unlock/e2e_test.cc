// End-to-end tests: the built strovo-unlock, started with -no-browser, its
// console lines, its exit, -password-stdin and the raw HTTP answers seen by
// curl. They start the program with POSIX calls; the Windows build runs the
// in-process tests only.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>

#include "common/version.h"
#include "helpers.h"

extern char** environ;

namespace unlocktest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using unlock::Clock;

fs::path Program() { return fs::path(STROVO_BINARY_DIR) / "strovo-unlock"; }

// A running strovo-unlock with its standard streams on pipes.
class Proc {
 public:
  // keepInput: standard input stays open (and empty) until the end.
  Proc(const fs::path& bin, const std::vector<std::string>& args, const std::string& input,
       const fs::path& cwd = fs::current_path(), bool keepInput = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::string b = bin.string();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{b.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program as a terminal starts it: a runner started under nohup
    // ignores hang-up, and the program keeps an inherited ignore on purpose.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    EXPECT_EQ(posix_spawn(&pid_, b.c_str(), &fa, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
      EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    if (keepInput) {
      in_ = in[1];
    } else {
      close(in[1]);
    }
    out_ = out[0];
    err_ = err[0];
  }
  ~Proc() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(5s);
    }
    if (in_ >= 0) close(in_);
    close(out_);
    close(err_);
  }

  // Reads standard output until it holds `what` or the time is up.
  bool ReadUntil(const std::string& what, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (out.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return out.find(what) != std::string::npos;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the exit; gives the status, or -1 when the time is up.
  int Wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
      int ws = 0;
      pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        drain(out_, out);
        drain(err_, err);
        return status_;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The page address from the second console line.
  bool Started() {
    if (!ReadUntil("?t=") || !ReadUntil("\n", 2s)) return false;
    std::smatch m;
    static const std::regex re("Oberfläche: http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{64})\n");
    if (!std::regex_search(out, m, re)) return false;
    port = std::stoi(m[1]);
    token = m[2];
    return true;
  }

  void Signal(int sig) const { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Whether the program's main thread holds back SIGTERM (it does once it
  // takes termination requests itself).
  bool HoldsBackTerm() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("SigBlk:")) continue;
      return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
  }

  httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }
  httplib::Headers Tok() const { return {{"X-TK-Token", token}}; }

  std::string out, err, token;
  int port = 0;

 private:
  static void drain(int fd, std::string& into) {
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  int in_ = -1;
};

// Runs a shell command and gives its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class E2eTest : public ::testing::Test {
 protected:
  fs::path Container() const { return dir_.path() / ".trelk" / "stick.strovo"; }
  TempDir dir_;
};

TEST_F(E2eTest, ServesAndEndsOnSeal) {
  MakeContainer(Container(), kPassword, {{"Übersicht.txt", "Ü-Inhalt"}});
  Proc p(Program(), {"-no-browser", "-f", Container().string()}, "");
  ASSERT_TRUE(p.Started()) << p.out;
  EXPECT_TRUE(p.out.starts_with("Trelk Vault — stick.strovo\nOberfläche: http://127.0.0.1:")) << p.out;
  auto info = p.Client().Get("/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(json::parse(info->body)["unlocked"], false);
  auto page = p.Client().Get(("/?t=" + p.token).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto r = p.Client().Post("/api/unlock", p.Tok(), "{\"secret\":\"" + kPassword + "\"}", "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // Raw headers as curl sees them.
  const std::string base = "http://127.0.0.1:" + std::to_string(p.port);
  auto list = json::parse(p.Client().Get("/api/files", p.Tok())->body);
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"];
  std::string head = Shell("curl -s -D - -o /dev/null '" + base + "/api/file/" + id + "?t=" + p.token + "'");
  EXPECT_NE(head.find("Content-Disposition: attachment; filename*=UTF-8''%C3%9Cbersicht.txt\r\n"), std::string::npos)
      << head;
  EXPECT_NE(head.find("Content-Length: 9\r\n"), std::string::npos) << head;
  EXPECT_EQ(Shell("curl -s '" + base + "/api/file/" + id + "?t=" + p.token + "'"), "Ü-Inhalt");
  // An upload with curl, as a browser's form would send it.
  WriteFile(dir_.path() / "neu.txt", "neu");
  std::string up = Shell("curl -s -H 'X-TK-Token: " + p.token + "' -F 'f=@" + (dir_.path() / "neu.txt").string() +
                         "' -F 'g=feld' '" + base + "/api/upload'");
  EXPECT_EQ(up, "{\"ok\":true}\n");
  EXPECT_EQ(Shell("curl -s -i '" + base + "/api/delete?t=x' | tr -d '\\r' | grep -i '^location'"),
            "Location: /api/delete/?t=x\n");

  // Two seal requests at once: one orderly end.
  auto a = p.Client().Post("/api/lock", p.Tok(), "", "text/plain");
  auto b = p.Client().Post("/api/lock", p.Tok(), "", "text/plain");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_TRUE(p.out.ends_with("\nVersiegelt.\n")) << p.out;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(Contents(Container(), kPassword),
            (std::vector<std::pair<std::string, std::string>>{{"Übersicht.txt", "Ü-Inhalt"}, {"neu.txt", "neu"}}));
}

TEST_F(E2eTest, PasswordFromStandardInput) {
  struct Case {
    const char* name;
    std::string password, input;
    bool unlocked;
    std::string err;
    std::uint32_t tries;
  };
  const std::string failed = "Automatisches Entsperren fehlgeschlagen: Passwort stimmt nicht.\n";
  const Case cases[] = {
      {"line feed", "pw", "pw\n", true, "", 0},
      {"CR LF", "pw", "pw\r\n", true, "", 0},
      {"several line ends", "pw", "pw\r\n\r\n", true, "", 0},
      {"no line end", "pw", "pw", true, "", 0},
      {"only the first line", "pw", "pw\nweiter\n", true, "", 0},
      {"blanks are kept", " pw ", " pw \n", true, "", 0},
      {"a blank too many", "pw", "pw \n", false, failed, 1},
      {"empty line", "pw", "\n", false, "", 0},
      {"empty input", "pw", "", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeContainer(Container(), c.password);
    Proc p(Program(), {"-no-browser", "-password-stdin", "-f", Container().string()}, c.input);
    ASSERT_TRUE(p.Started()) << p.out;
    EXPECT_EQ(p.out.starts_with("Entsperrt.\n"), c.unlocked) << p.out;
    auto info = json::parse(p.Client().Get("/api/info")->body);
    EXPECT_EQ(info["unlocked"], c.unlocked);
    EXPECT_EQ(info["tries"], c.tries);
    ASSERT_TRUE(p.Client().Post("/api/lock", p.Tok(), "", "text/plain"));
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.err, c.err);
  }
}

// Ctrl+C, `kill`, a closed terminal and quit end the run like a seal.
TEST_F(E2eTest, TerminationRequestSeals) {
  const std::pair<const char*, int> cases[] = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"SIGQUIT", SIGQUIT}};
  const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "Inhalt a"},
                                                                  {"b.bin", std::string(1536 * 1024, 'b')}};
  for (const auto& [name, sig] : cases) {
    SCOPED_TRACE(name);
    MakeContainer(Container(), kPassword, files);
    Proc p(Program(), {"-no-browser", "-password-stdin", "-f", Container().string()}, kPassword + "\n");
    ASSERT_TRUE(p.Started()) << p.out;
    ASSERT_TRUE(p.out.starts_with("Entsperrt.\n")) << p.out;
    // The program is serving on several threads by now.
    auto r = p.Client().Get("/api/files", p.Tok());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    p.Signal(sig);
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_TRUE(p.out.ends_with("\nVersiegelt.\n")) << p.out;
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(Contents(Container(), kPassword), files);
  }
}

// Still sealed (nothing open): the request ends the run the same way.
TEST_F(E2eTest, TerminationRequestWhileSealed) {
  MakeContainer(Container(), kPassword, {{"a.txt", "a"}});
  Proc p(Program(), {"-no-browser", "-f", Container().string()}, "");
  ASSERT_TRUE(p.Started()) << p.out;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_TRUE(p.out.ends_with("\nVersiegelt.\n")) << p.out;
  EXPECT_EQ(Contents(Container(), kPassword), (std::vector<std::pair<std::string, std::string>>{{"a.txt", "a"}}));
}

// Before the server runs nothing is open: a request while the program waits
// for the password on standard input, or in the pause after a fatal error,
// ends it at once with status 1.
TEST_F(E2eTest, TerminationRequestBeforeServing) {
  MakeContainer(Container(), kPassword, {{"a.txt", "a"}});
  TempDir elsewhere;  // no container on the way up from here
  fs::path prog = elsewhere.path() / "leer" / "strovo-unlock";
  fs::create_directories(prog.parent_path());
  fs::copy_file(Program(), prog);
  struct Case {
    const char* name;
    fs::path bin;
    std::vector<std::string> args;
    fs::path cwd;
    std::string err;
  };
  const Case cases[] = {
      {"waiting for the password", Program(), {"-no-browser", "-password-stdin", "-f", Container().string()},
       fs::current_path(), ""},
      {"pause after a fatal error", prog, {"-no-browser"}, prog.parent_path(),
       "Fehler: kein verschlüsselter Container gefunden.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc p(c.bin, c.args, "", c.cwd, true);
    auto end = Clock::now() + 10s;
    while (!p.HoldsBackTerm() && Clock::now() < end) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);  // into the read or the pause
    auto t0 = Clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(5s), 1);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with(c.err)) << p.err;
  }
  EXPECT_EQ(vault::Peek(Container()).failCount, 0u);
}

// A SIGTERM while a large upload is being stored: the write under way
// ends, the upload is dropped (or, had it ended first, kept whole), the
// container is closed and everything committed before reads back.
TEST_F(E2eTest, TerminationDuringUploadLosesNothing) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "Inhalt a"}, {"b.bin", std::string(1536 * 1024, 'b')}, {"leer.txt", ""}};
  MakeContainer(Container(), kPassword, files);
  const auto before = fs::file_size(Container());
  Proc p(Program(), {"-no-browser", "-password-stdin", "-f", Container().string()}, kPassword + "\n");
  ASSERT_TRUE(p.Started()) << p.out;
  ASSERT_TRUE(p.out.starts_with("Entsperrt.\n")) << p.out;

  std::string big(64 << 20, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    std::uint64_t x = rng();
    std::memcpy(big.data() + i, &x, 8);
  }
  const std::string boundary = "----strovo-e2e-boundary";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"gross.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     big + "\r\n--" + boundary + "--\r\n";
  std::thread upload([&] {
    auto c = p.Client();
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    (void)c.Post("/api/upload", p.Tok(), body, ("multipart/form-data; boundary=" + boundary).c_str());
  });
  // Until the first chunks of the upload are on the disk.
  auto end = Clock::now() + 30s;
  while (fs::file_size(Container()) < before + (3 << 20) && Clock::now() < end) std::this_thread::sleep_for(1ms);
  const bool midUpload = fs::file_size(Container()) >= before + (3 << 20);
  p.Signal(SIGTERM);
  const int status = p.Wait(20s);
  upload.join();
  ASSERT_TRUE(midUpload) << "the upload never reached the disk before the signal";
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(p.out.ends_with("\nVersiegelt.\n")) << p.out;
  EXPECT_EQ(p.err, "");

  // Either the whole upload was stored, or it was abandoned and the file cut
  // back to where the entry began: no dead bytes either way.
  auto got = Contents(Container(), kPassword);
  auto want = files;
  if (got.size() == files.size() + 1) {
    want.emplace_back("gross.bin", big);
  } else {
    EXPECT_EQ(fs::file_size(Container()), before);
  }
  EXPECT_TRUE(got == want) << got.size() << " entries";
}

TEST_F(E2eTest, MissingFileStillServes) {
  Proc p(Program(), {"-no-browser", "-f", (dir_.path() / "fehlt.strovo").string()}, "");
  ASSERT_TRUE(p.Started()) << p.out;
  EXPECT_TRUE(p.out.starts_with("Trelk Vault — fehlt.strovo\n")) << p.out;
  auto info = json::parse(p.Client().Get("/api/info")->body);
  EXPECT_EQ(info["uuid"], "");
  auto r = p.Client().Post("/api/unlock", p.Tok(), "{\"secret\":\"x\"}", "application/json");
  EXPECT_EQ(r->status, 401);
  EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find("fehlt.strovo"), std::string::npos);
}

TEST_F(E2eTest, FindsTheContainerBesideItself) {
  // The program at a stick's root, the container in .trelk; started from
  // another folder.
  fs::path stick = dir_.path() / "stick";
  fs::create_directories(stick);
  fs::copy_file(Program(), stick / "strovo-unlock");
  MakeContainer(stick / ".trelk" / "b.strovo", kPassword);
  MakeContainer(stick / ".trelk" / "a.strovo", kPassword);
  Proc p(stick / "strovo-unlock", {"-no-browser"}, "", dir_.path());
  ASSERT_TRUE(p.Started()) << p.out;
  EXPECT_TRUE(p.out.starts_with("Trelk Vault — a.strovo\n")) << p.out;
}

TEST_F(E2eTest, Options) {
  {
    Proc p(Program(), {"-h"}, "");
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err,
              "Usage of strovo-unlock:\n"
              "  -f string\n"
              "    \tPfad zum .strovo-Container (Standard: neben dem Programm suchen)\n"
              "  -no-browser\n"
              "    \tBrowser nicht automatisch öffnen\n"
              "  -password-stdin\n"
              "    \tPasswort von der Standardeingabe lesen und sofort entsperren\n");
  }
  {
    Proc p(Program(), {"-port", "1"}, "");
    EXPECT_EQ(p.Wait(10s), 2);
    EXPECT_EQ(p.out, "");
    EXPECT_TRUE(p.err.starts_with("flag provided but not defined: -port\nUsage of strovo-unlock:\n")) << p.err;
  }
  // The version, as the only argument; it is no flag of the parser.
  for (const char* v : {"--version", "-version"}) {
    Proc p(Program(), {v}, "");
    EXPECT_EQ(p.Wait(10s), 0) << v;
    EXPECT_EQ(p.out, std::string("strovo-unlock ") + STROVO_VERSION + "\n");
    EXPECT_EQ(p.err, "");
  }
  {
    Proc p(Program(), {"-no-browser", "-version"}, "");
    EXPECT_EQ(p.Wait(10s), 2);
    EXPECT_TRUE(p.err.starts_with("flag provided but not defined: -version\n")) << p.err;
  }
}

TEST_F(E2eTest, NoContainerIsFatalAfterAPause) {
  fs::path prog = dir_.path() / "leer" / "strovo-unlock";
  fs::create_directories(prog.parent_path());
  fs::copy_file(Program(), prog);
  auto t0 = Clock::now();
  Proc p(prog, {"-no-browser"}, "", prog.parent_path());
  EXPECT_FALSE(p.Wait(15s) >= 0) << "ended before its pause";
  EXPECT_EQ(p.Wait(15s), 1);
  EXPECT_GE(Clock::now() - t0, 19s);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "Fehler: kein verschlüsselter Container gefunden.\n"
            "Liegt dieses Programm auf dem Stick? Erwartet wird ein Ordner .trelk daneben.\n"
            "Andernfalls mit Pfad starten:  strovo-unlock -f PFAD\n"
            "Fenster schließt in 20 Sekunden.\n");
}

// Whether the readable memory of process pid holds the bytes.
bool MemoryHolds(pid_t pid, const std::string& bytes, bool& readable) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  readable = mem >= 0;
  if (!readable) return false;
  bool found = false;
  std::string line;
  // Read in windows that overlap by the length of the bytes, so that a copy
  // lying across two windows is found too.
  constexpr unsigned long long kWindow = 16ull << 20;
  std::vector<char> buf(kWindow + bytes.size());
  while (!found && std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos) continue;
    // A sanitizer's shadow memory is mapped readable across terabytes and
    // holds no data of the program; the program's own mappings are far
    // smaller.
    if (to - from > (4ull << 30)) continue;
    for (unsigned long long at = from; !found && at < to; at += kWindow) {
      std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(to - at, kWindow + bytes.size()));
      ssize_t n = pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      found = std::search(buf.begin(), buf.begin() + n, bytes.begin(), bytes.end()) != buf.begin() + n;
    }
  }
  close(mem);
  return found;
}

// A password handed over on standard input leaves no copy in the process,
// and the process writes no core file.
TEST_F(E2eTest, StandardInputPasswordLeavesNoTraceInMemory) {
  std::random_device rd;
  const std::string password = "Eingabe-Geheimnis-" + std::to_string(rd()) + "-" + std::to_string(rd());
  MakeContainer(Container(), password, {{"a.txt", "a"}});
  Proc p(Program(), {"-no-browser", "-password-stdin", "-f", Container().string()}, password + "\n", fs::current_path(),
         true);
  ASSERT_TRUE(p.Started()) << p.out;
  ASSERT_TRUE(p.out.starts_with("Entsperrt.\n")) << p.out;
  auto files = p.Client().Get("/api/files", p.Tok());
  ASSERT_TRUE(files);
  EXPECT_EQ(files->status, 200);
  bool readable = false;
  // The scan sees what is there: the token is.
  bool tokenSeen = MemoryHolds(p.pid(), p.token, readable);
  if (!readable) GTEST_SKIP() << "the process's memory cannot be read here";
  EXPECT_TRUE(tokenSeen);
  EXPECT_FALSE(MemoryHolds(p.pid(), password, readable));
  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string text((std::istreambuf_iterator<char>(limits)), {});
  EXPECT_TRUE(std::regex_search(text, std::regex("Max core file size +0 +0 +bytes"))) << text;
  ASSERT_TRUE(p.Client().Post("/api/lock", p.Tok(), "", "text/plain"));
  EXPECT_EQ(p.Wait(10s), 0);
}

// The browser is started on a private start file: the token is on no
// process's command line, and the file is gone when the program ends.
TEST_F(E2eTest, BrowserGetsTheTokenOnNoCommandLine) {
  MakeContainer(Container(), kPassword);
  const fs::path bin = dir_.path() / "bin", rec = dir_.path() / "rec", run = dir_.path() / "run";
  fs::create_directories(bin);
  fs::create_directories(rec);
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  // A browser stand-in that records what it was given and stays a while.
  WriteFile(bin / "xdg-open",
            "#!/bin/sh\n"
            "rec='" + rec.string() + "'\n"
            "printf '%s\\n' \"$@\" > \"$rec/args\"\n"
            "f=\"${1#file://}\"\n"
            "stat -c %a \"$f\" > \"$rec/filemode\"\n"
            "stat -c %a \"$(dirname \"$f\")\" > \"$rec/dirmode\"\n"
            "cat \"$f\" > \"$rec/page\"\n"
            "echo $$ > \"$rec/pid\"\n"
            "touch \"$rec/done\"\n"
            "exec sleep 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  struct Env {
    std::string name, old;
    bool had;
    Env(const char* n, const std::string& v) : name(n) {
      const char* o = getenv(n);
      had = o != nullptr;
      if (had) old = o;
      setenv(n, v.c_str(), 1);
    }
    ~Env() {
      if (had) {
        setenv(name.c_str(), old.c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  };
  Env path("PATH", bin.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));
  Env runtime("XDG_RUNTIME_DIR", run.string());
  Proc p(Program(), {"-f", Container().string()}, "");
  ASSERT_TRUE(p.Started()) << p.out;
  auto until = Clock::now() + 10s;
  while (!fs::exists(rec / "done") && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(rec / "done"));

  // Every command line of the machine, the stand-in's included.
  const std::string standIn = ReadFile(rec / "pid");
  bool sawStandIn = false;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmdline = ReadFile(e.path() / "cmdline");
    EXPECT_EQ(cmdline.find(p.token), std::string::npos) << e.path();
    sawStandIn = sawStandIn || (!cmdline.empty() && e.path().filename().string() + "\n" == standIn);
  }
  EXPECT_TRUE(sawStandIn) << standIn;
  EXPECT_EQ(ReadFile(rec / "args").find(p.token), std::string::npos);
  EXPECT_TRUE(ReadFile(rec / "args").starts_with("file://" + run.string() + "/")) << ReadFile(rec / "args");
  EXPECT_EQ(ReadFile(rec / "filemode"), "600\n");
  EXPECT_EQ(ReadFile(rec / "dirmode"), "700\n");
  // The start file sends the browser to the address with the token.
  const std::string url = "http://127.0.0.1:" + std::to_string(p.port) + "/?t=" + p.token;
  EXPECT_NE(ReadFile(rec / "page").find("content=\"0;url=" + url + "\""), std::string::npos) << ReadFile(rec / "page");
  EXPECT_EQ(p.out.find("Browser konnte nicht"), std::string::npos);
  EXPECT_FALSE(fs::is_empty(run));

  ASSERT_TRUE(p.Client().Post("/api/lock", p.Tok(), "", "text/plain"));
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_TRUE(fs::is_empty(run));
}

}  // namespace
}  // namespace unlocktest

#endif  // _WIN32
