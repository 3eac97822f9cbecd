// The notice file reader (hinweis.json) on arbitrary file contents: it
// gives a map or an error, never a crash; a map it gives is written back by
// hinweisJSON and read again unchanged, and setting the UUID changes that
// key only.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz_util.h"
#include "strovo/provision.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::ScratchPath("hinweis");
  static bool made = std::filesystem::create_directories(dir) || true;
  (void)made;
  const auto path = dir / "hinweis.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto m = strovo::hinweisLesen(path);
  if (!m.ok()) {
    FUZZ_CHECK(!m.error().message().empty());
    return 0;
  }
  std::string text = strovo::hinweisJSON(*m);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto again = strovo::hinweisLesen(path);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *m);

  FUZZ_CHECK(strovo::aktualisiereHinweisUUID(path, "0123456789abcdef0123456789abcdef").ok());
  auto updated = strovo::hinweisLesen(path);
  FUZZ_CHECK(updated.ok());
  auto expected = *m;
  expected["uuid"] = "0123456789abcdef0123456789abcdef";
  FUZZ_CHECK(*updated == expected);
  return 0;
}
