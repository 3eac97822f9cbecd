/*
 * Reads and writes whole files on the stick, above all a JSON notice of text pairs, and picks the
 * container out of a folder listing. Updating the uuid runs through most of it: ReadWholeFile
 * feeds ReadNotice, whose sorted map goes through NoticeJson into WriteWholeFile. Failures come
 * back as errors, except in FirstContainer, where a folder that cannot be listed looks the same as
 * one without a container.
 */
#include "stick/stick.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/file.h"
#include "platform/system.h"

namespace stick {

using strovo::Error;
using strovo::Result;
using strovo::Status;

Result<std::string> ReadWholeFile(const fs::path& path, std::int64_t limit, std::string_view tooLarge) {
  auto f = platform::File::OpenRead(path);
  if (!f) return f.error();
  auto size = f->Size();
  if (!size) return size.error();
  if (*size > limit) return Error(platform::PathToUtf8(path) + ": " + std::string(tooLarge));
  std::string data(static_cast<std::size_t>(*size), '\0');
  std::size_t got = 0;
  // A read may return less than asked, so the loop goes on from got. If the file shrank after
  // Size(), the zero read ends it and the resize cuts the unread tail of zeros.
  while (got < data.size()) {
    auto n = f->ReadAt(static_cast<std::int64_t>(got), reinterpret_cast<std::uint8_t*>(data.data()) + got,
                       data.size() - got);
    if (!n) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

Status WriteWholeFile(const fs::path& path, std::string_view data, unsigned mode) {
  auto f = platform::File::Create(path, mode);
  if (!f) return f.error();
  if (Status st = f->WriteAt(0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()); !st) return st;
  return f->Close();
}

Result<Notice> ReadNotice(const fs::path& path) {
  const std::string name = platform::PathToUtf8(path);
  constexpr std::int64_t kAtMost = 16 << 20;  // a notice is a few hundred bytes
  auto data = ReadWholeFile(path, kAtMost, "zu groß für eine Hinweisdatei");
  if (!data) return data.error();
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
  // turns into an error.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded()) return Error(name + ": kein gültiges JSON");
  if (!j.is_object()) return Error(name + ": kein JSON-Objekt");
  Notice notice;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it->is_null()) {
      // A later uuid update therefore writes this null back as an empty text.
      notice[it.key()] = "";
    } else if (it->is_string()) {
      notice[it.key()] = it->get<std::string>();
    } else {
      return Error(name + ": der Wert von " + json::Quote(it.key()) + " ist kein Text");
    }
  }
  return notice;
}

std::string NoticeJson(const Notice& notice) {
  // Without this case an empty map would come out as braces around an empty line.
  if (notice.empty()) return "{}";
  std::string s = "{\n";
  bool first = true;
  for (const auto& [k, v] : notice) {  // std::map orders std::string keys by unsigned bytes
    if (!first) s += ",\n";
    first = false;
    s += "  ";
    json::AppendQuoted(s, k);
    s += ": ";
    json::AppendQuoted(s, v);
  }
  s += "\n}";
  return s;
}

Status aktualisiereHinweisUUID(const fs::path& path, std::string_view uuid) {
  auto notice = ReadNotice(path);
  if (!notice) return notice.error();
  (*notice)["uuid"] = std::string(uuid);
  return WriteWholeFile(path, NoticeJson(*notice), 0644);
}

std::optional<fs::path> FirstContainer(const fs::path& folder) {
  // Listed through the platform, which reaches the folder at any path
  // length (a stick's folder deep below a Windows user's documents runs
  // past 260 characters).
  auto entries = platform::ListFolder(folder);
  if (!entries.ok()) return std::nullopt;
  std::optional<std::string> best;
  for (const platform::FolderEntry& e : *entries) {
    std::string name = platform::PathToUtf8(e.name);
    if (!name.ends_with(kContainerExtension)) continue;
    // The listing's order does not matter: the smallest name wins. Bytes decide, so "B.strovo"
    // comes before "a.strovo" (0x42 < 0x61).
    if (!best || name < *best) best = std::move(name);
  }
  if (!best) return std::nullopt;
  return folder / platform::PathFromUtf8(*best);
}

}  // namespace stick
