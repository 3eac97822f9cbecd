// The stick's own files, as both programs meet them: the names of the
// stick folder and its companions, the notice file hinweis.json (its one
// reader and its one writer), and finding the container in a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace stick {

namespace fs = std::filesystem;

// The hidden folder at a stick's root that holds the container and its
// companion files.
inline constexpr const char* kFolder = ".trelk";
// Containers are found by this ending (compared exactly: "X.STROVO" is not one).
inline constexpr std::string_view kContainerExtension = ".strovo";
// The container name provision uses when the label gives none.
inline constexpr const char* kDefaultContainerStem = "vault";
// A container's file name for a name stem ("Stick-103" -> "Stick-103.strovo").
inline std::string ContainerFileName(std::string_view stem) {
  return std::string(stem) + std::string(kContainerExtension);
}
inline constexpr const char* kNoticeFile = "hinweis.json";
inline constexpr const char* kLogoFile = "logo.png";
inline constexpr const char* kIconFile = "vault.ico";
inline constexpr const char* kReadme = "LIESMICH.txt";
// Where provision puts the unlock programs of systems not chosen.
inline constexpr const char* kOtherSystemsFolder = "andere-systeme";

// The notice: a map from text to text (keys in byte order).
using Notice = std::map<std::string, std::string>;

// Reads a notice file: a JSON object whose values are all texts, a null
// value read as an empty text. Anything else (not JSON, not an object,
// another value, more than 16 MiB) is an error naming the file; so is a
// file that cannot be read.
strovo::Result<Notice> ReadNotice(const fs::path& path);

// The notice file's bytes: keys in byte order, one pair per line indented
// by two blanks, no line end after the closing brace; "{}" when empty.
std::string NoticeJson(const Notice& notice);

// Sets "uuid" in the notice file at path, keeping every other key. Nothing
// is written when the file cannot be read as a notice.
strovo::Status aktualisiereHinweisUUID(const fs::path& path, std::string_view uuid);

// Writes a whole file (created or truncated) with the given permission
// bits, and closes it.
strovo::Status WriteWholeFile(const fs::path& path, std::string_view data, unsigned mode);

// The whole content of a file, read through the platform (long paths on
// Windows included). A file larger than limit bytes is refused with the
// error "PATH: " followed by tooLarge.
strovo::Result<std::string> ReadWholeFile(const fs::path& path,
                                          std::int64_t limit = std::numeric_limits<std::int64_t>::max(),
                                          std::string_view tooLarge = "zu groß");

// The entry of folder whose name ends in ".strovo" and comes first in byte
// order, or nothing (no such entry, or no such folder). A folder with such
// a name counts like a file.
std::optional<fs::path> FirstContainer(const fs::path& folder);

}  // namespace stick
