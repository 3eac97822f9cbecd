// The notice file's one reader (hinweis.json, read by provision's clone and
// by the unlock program) on arbitrary file contents: it gives a map or an
// error, never a crash; it accepts exactly a JSON object of texts and nulls;
// a map it gives is written back by NoticeJson and read again unchanged, and
// setting the UUID changes that key only.
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_util.h"
#include "stick/stick.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& dir = fuzz::ScratchPath("hinweis");
  static bool made = std::filesystem::create_directories(dir) || true;
  (void)made;
  const auto path = dir / "hinweis.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto m = stick::ReadNotice(path);
  // What the file says, read here the plain way.
  auto j = nlohmann::json::parse(std::string(reinterpret_cast<const char*>(data), size), nullptr, false);
  bool valid = !j.is_discarded() && j.is_object();
  if (valid)
    for (auto it = j.begin(); it != j.end(); ++it)
      if (!it->is_string() && !it->is_null()) valid = false;
  FUZZ_CHECK(m.ok() == valid);
  if (!m.ok()) {
    FUZZ_CHECK(!m.error().message().empty());
    return 0;
  }
  std::string text = stick::NoticeJson(*m);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  auto again = stick::ReadNotice(path);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *m);

  FUZZ_CHECK(stick::aktualisiereHinweisUUID(path, "0123456789abcdef0123456789abcdef").ok());
  auto updated = stick::ReadNotice(path);
  FUZZ_CHECK(updated.ok());
  auto expected = *m;
  expected["uuid"] = "0123456789abcdef0123456789abcdef";
  FUZZ_CHECK(*updated == expected);
  return 0;
}
