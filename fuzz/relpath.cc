// sicherRelativ and the join it guards: every entry name it accepts must
// give an output path at or below unpack's target folder (at the folder
// itself only for names such as "." that name no file: writing there
// fails). The decision is also compared with the rules written out plainly.
#include <string_view>

#include "fuzz_util.h"
#include "strovo/commands.h"

namespace fs = std::filesystem;

namespace {

// The rules: not empty, not rooted ("/" or "\"), not absolute, no ".."
// between "/" and "\" separators, no ":" and no NUL byte anywhere.
bool reference(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (fs::path(std::string(name)).is_absolute()) return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Whether p is target itself or lies below it, element by element.
bool atOrBelow(const fs::path& p, const fs::path& target) {
  auto t = target.begin();
  auto q = p.begin();
  for (; t != target.end(); ++t, ++q) {
    if (q == p.end() || *q != *t) return false;
  }
  for (; q != p.end(); ++q) {
    if (*q == ".." || *q == ".") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  bool ok = strovo::sicherRelativ(name);
  FUZZ_CHECK(ok == reference(name));
  if (!ok) return 0;
  for (const fs::path& target : {fs::path("/srv/ziel"), fs::path("ziel/unter"), fs::path("/srv/ziel/")}) {
    fs::path out = strovo::unpackPath(target, name);
    fs::path clean = target.lexically_normal();
    if (!clean.has_filename()) clean = clean.parent_path();
    FUZZ_CHECK(atOrBelow(out, clean));
    fs::path rel = out.lexically_relative(clean);
    FUZZ_CHECK(rel.empty() || rel == "." || *rel.begin() != "..");
  }
  return 0;
}
