// Running a program of this project as a child process with a time limit:
// its exit status or the signal that ended it, its output, and whether it
// had to be stopped for running too long. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace trials {

namespace fs = std::filesystem;

struct Run {
  int status = -1;   // exit status, or -1 when a signal ended it
  int signal = 0;    // the signal that ended it
  bool timedOut = false;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Starts argv[0] with stdin from inFile (/dev/null unless given) and
// stdout/stderr into the two files; returns the pid or -1.
inline pid_t start(const std::vector<std::string>& args, const fs::path& outFile, const fs::path& errFile,
                   const fs::path& inFile = "/dev/null") {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits for pid for at most timeout; kills it (SIGKILL) when the time is up.
inline void finish(pid_t pid, std::chrono::milliseconds timeout, Run& r) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
    }
    ::close(pfd);
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
}

// Runs the program to its end (or the time limit); the output goes through
// files in scratch, which must exist.
inline Run run(const std::vector<std::string>& args, const fs::path& scratch,
               std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
  Run r;
  fs::path o = scratch / ".out", e = scratch / ".err";
  pid_t pid = start(args, o, e);
  if (pid < 0) {
    r.err = "spawn failed";
    return r;
  }
  finish(pid, timeout, r);
  r.out = slurp(o);
  r.err = slurp(e);
  return r;
}

// A readable description of how a run ended.
inline std::string describe(const Run& r) {
  if (r.timedOut) return "timed out";
  if (r.signal) return "killed by signal " + std::to_string(r.signal);
  return "exit " + std::to_string(r.status);
}

}  // namespace trials
