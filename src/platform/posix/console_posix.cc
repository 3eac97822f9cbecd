// Program output and input on Linux: terminals take and give UTF-8 as it is.
#include "platform/console.h"

namespace platform {

void WriteText(std::FILE* to, std::string_view utf8) { std::fwrite(utf8.data(), 1, utf8.size(), to); }

std::optional<Secret> ReadConsoleLine() { return std::nullopt; }

}  // namespace platform
