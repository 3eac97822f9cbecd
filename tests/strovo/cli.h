// Running the built strovo program in a temporary folder and looking at
// what it left behind.
#pragma once
#ifndef _WIN32

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vault/content.h"
#include "vault/vault.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;

namespace clitest {

namespace fs = std::filesystem;

// A status of -1 means the program never started. Equality covers both texts and the status, so
// two runs can be compared in one expectation.
struct Outcome {
  std::string out, err;
  int status = -1;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << "\n--- stdout\n" << o.out << "--- stderr\n" << o.err << "---";
}

// Names at one folder level, folders marked with a trailing "/".
inline std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(dir))
    s.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  return s;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline fs::path Binary() { return fs::path(STROVO_BINARY_DIR) / "strovo"; }

// Runs strovo with the arguments in folder cwd; stdin is empty. stdoutTo,
// when given, takes standard output instead (such as /dev/full).
inline Outcome RunStrovo(const fs::path& cwd, const std::vector<std::string>& args, const fs::path& stdoutTo = {}) {
  // Files rather than pipes, so a program that writes a lot cannot block while the test only waits
  // for its end. They lie in cwd during the run and are removed before the return, so that Names
  // and Tree do not list them.
  fs::path outFile = cwd / ".run-out", errFile = cwd / ".run-err";
  std::string bin = Binary().string();
  std::vector<char*> argv;
  argv.push_back(bin.data());
  // posix_spawn takes non-const pointers, hence the copy. argv points into bin and copy, so
  // neither may change or end before the spawn.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they were added. Opening the outputs before the change of folder
  // keeps a relative cwd working; afterwards its path would be looked up inside itself. With
  // stdoutTo set, outFile is not created here and the outcome's out is normally empty.
  posix_spawn_file_actions_addopen(&fa, 1, stdoutTo.empty() ? outFile.c_str() : stdoutTo.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (rc != 0) {
    o.err = "spawn failed";
    return o;
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
  }
  // An exit status is passed on as it is; death by a signal gives 128 plus its number, as in a
  // shell, so SIGABRT (6) shows as 134.
  o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  o.out = ReadFile(outFile);
  o.err = ReadFile(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return o;
}

// Every regular file below root, by relative path with '/', and its bytes.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
  // Folders get no entry of their own, so an empty one does not show up here; Names does list it.
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) t[fs::relative(it->path(), root).generic_string()] = ReadFile(it->path());
  }
  return t;
}

// A fresh folder per test, removed afterwards.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "strovo-cli-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so dir_ can only be set after it.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // With the error code, a failed removal does not throw out of the teardown.
    fs::remove_all(dir_, ec);
  }

  Outcome run(const std::vector<std::string>& args) { return RunStrovo(dir_, args); }
  fs::path path(const std::string& rel) const { return dir_ / rel; }

  // A container with cheap key derivation, so that opening it costs little.
  std::string makeContainer(const std::string& rel, const std::string& password,
                            const std::vector<std::pair<std::string, std::string>>& files = {},
                            vault::CreateOptions opts = Cheap()) {
    // Returns the recovery key, or an empty string when creation fails. The vault is closed first,
    // so that a program run afterwards finds a finished container.
    auto c = vault::Create(path(rel), password, opts);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
    if (!c.ok()) return {};
    for (const auto& [name, data] : files) add(*c->vault, name, data);
    EXPECT_TRUE(c->vault->Close().ok());
    return std::string(c->recoveryKey.str());
  }

  // May stand below its use as a default argument, since those are resolved once the class is
  // complete.
  static vault::CreateOptions Cheap() { return vault_test::smallOpts(); }

  // A failure is recorded, but the test goes on with a default Entry.
  static vault::Entry add(vault::Vault& v, const std::string& name, const std::string& data) {
    vault_test::StringSource src(data);
    auto e = v.Add(name, src);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().message());
    return e.ok() ? *e : vault::Entry{};
  }

  // Opens with the engine; "" when the secret does not open it.
  std::unique_ptr<vault::Vault> open(const std::string& rel, const std::string& secret) {
    auto v = vault::Open(path(rel), secret, false);
    // Every failure becomes the same null pointer, so a test that needs the reason has to call
    // vault::Open itself.
    return v.ok() ? std::move(*v) : nullptr;
  }

  // name -> content of the live entries.
  static std::vector<std::pair<std::string, std::string>> contents(vault::Vault& v) {
    // Pairs in the order of List, not a map, so two entries of the same name would both stay
    // visible.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : v.List()) {
      auto r = v.Reader(e.ID);
      EXPECT_TRUE(r.ok());
      if (!r.ok()) continue;
      std::string data;
      std::uint8_t buf[65536];
      for (;;) {
        auto n = r->stream->Read(buf, sizeof buf);
        EXPECT_TRUE(n.ok());
        // A read of 0 bytes is the end of the entry. After an error the part read so far is still
        // listed, with the failure already recorded. An entry of 100000 bytes takes at least two
        // reads.
        if (!n.ok() || *n == 0) break;
        data.append(reinterpret_cast<char*>(buf), *n);
      }
      out.emplace_back(e.Name, data);
    }
    return out;
  }

  // Needs only the path and no secret, so a test can look at the counter without an attempt to
  // open the container.
  std::uint32_t failCount(const std::string& rel) { return vault::Peek(path(rel)).failCount; }

  fs::path dir_;
};

}  // namespace clitest
#endif  // _WIN32
