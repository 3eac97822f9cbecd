// Makes the containers the browser tests serve: a container created with
// small Argon2 parameters, filled with files from disk, optionally read-only,
// with a chosen attempt limit and action, and a number of failed attempts
// already counted.
//
//   browser_fixture PATH PASSWORD [-readonly] [-max N] [-lock] [-fails N] [NAME=FILE ...]
//
// -lock: reaching the limit locks the password instead of erasing the key
// slots.
//
// Prints the recovery key on standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vault/vault.h"

namespace {

// Reads a file from disk for Add.
class FileSource : public vault::Source {
 public:
  explicit FileSource(const std::string& path) : in_(path, std::ios::binary) {}
  bool good() const { return in_.is_open(); }
  strovo::Result<std::size_t> Read(std::uint8_t* buf, std::size_t len) override {
    in_.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(len));
    if (in_.bad()) return strovo::Error("read error");
    return static_cast<std::size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

int fail(const std::string& msg) {
  std::cerr << "browser_fixture: " << msg << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: browser_fixture PATH PASSWORD [-readonly] [-max N] [-lock] [-fails N] [NAME=FILE ...]");
  const std::string path = argv[1];
  const std::string password = argv[2];
  vault::CreateOptions opts;
  opts.MemKiB = 64;
  opts.Time = 1;
  opts.Lanes = 1;
  int fails = 0;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-readonly") {
      opts.ReadOnly = true;
    } else if (a == "-lock") {
      opts.FailAction = vault::FailActionLock;
    } else if ((a == "-max" || a == "-fails") && i + 1 < argc) {
      const int n = std::atoi(argv[++i]);
      if (a == "-max") opts.FailMax = n; else fails = n;
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0) {
      files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    } else {
      return fail("unknown argument " + a);
    }
  }

  auto created = vault::Create(path, password, opts);
  if (!created) return fail(created.error().message());
  auto& v = *created->vault;
  for (const auto& [name, file] : files) {
    FileSource src(file);
    if (!src.good()) return fail("cannot read " + file);
    auto added = v.Add(name, src);
    if (!added) return fail(added.error().message());
  }
  if (auto st = v.Close(); !st) return fail(st.error().message());

  // Failed attempts are counted the way the unlock program counts them.
  for (int i = 0; i < fails; ++i) {
    auto opened = vault::Open(path, password + "-falsch", true);
    if (opened) return fail("a wrong password opened the container");
  }
  std::cout << created->recoveryKey.str() << "\n";
  return 0;
}
