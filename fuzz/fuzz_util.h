// What the harnesses share: a check that stops the fuzzer with a message,
// and a scratch file of the process's own.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace fuzz
