// What the harnesses share: a check that stops the fuzzer with a message,
// and a scratch file of the process's own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vault/vault.h"

#define FUZZ_CHECK(cond)                                                              \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// A path below the temporary folder, unique to this process; the file is
// removed when the process ends normally.
inline const std::filesystem::path& ScratchPath(const char* tag) {
  struct Holder {
    std::filesystem::path p;
    ~Holder() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  };
  static Holder h{std::filesystem::temp_directory_path() /
                  ("strovo-fuzz-" + std::string(tag) + "-" + std::to_string(::getpid()))};
  return h.p;
}

// A new empty container at path, with key derivation parameters that cost
// next to nothing.
inline void MakeContainer(const std::filesystem::path& path, const std::string& password) {
  vault::CreateOptions o;
  o.MemKiB = 8;
  o.Time = 1;
  o.Lanes = 1;
  auto c = vault::Create(path, password, o);
  FUZZ_CHECK(c.ok());
  FUZZ_CHECK(c->vault->Close().ok());
}

}  // namespace fuzz
