#include "common/names.h"

#include "common/coding.h"
#include "common/unicode.h"

namespace names {

namespace {

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether the element, up to its first dot and without the blanks before
// that dot, names one of Windows' devices.
bool IsWindowsDevice(std::string_view element) {
  std::string_view stem = element.substr(0, element.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up;
  for (char c : stem) up.push_back(AsciiUpper(c));
  for (const char* dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (up == dev) return true;
  }
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(up).substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // Superscript one, two and three count as digits too.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

}  // namespace

System Native() {
#ifdef _WIN32
  return System::kWindows;
#else
  return System::kPosix;
#endif
}

std::optional<std::string> ElementProblem(std::string_view element) {
  if (element.empty()) return "leerer Name";
  if (element == "." || element == "..") return "reservierter Name";
  if (element.size() > kMaxElementBytes) return "l\u00e4nger als 255 Byte";
  for (std::size_t i = 0; i < element.size();) {
    bool ok = true;
    char32_t c = text::DecodeUtf8(element, i, ok);
    if (ok && IsControl(c)) return "Steuerzeichen im Namen";
  }
  return std::nullopt;
}

std::optional<std::string> StoredNameProblem(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view element = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (auto p = ElementProblem(element)) return p;
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::optional<std::string> CreatableProblem(std::string_view element, System sys) {
  if (auto p = ElementProblem(element)) return p;
  if (sys == System::kPosix) {
    if (element.find('/') != std::string_view::npos) return "\u201e/\u201c im Namen";
    return std::nullopt;
  }
  for (char c : element) {
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      return std::string("unter Windows nicht erlaubtes Zeichen \u201e") + c + "\u201c";
    }
  }
  if (element.back() == '.' || element.back() == ' ') return "endet unter Windows auf Punkt oder Leerzeichen";
  if (IsWindowsDevice(element)) return "unter Windows ein Ger\u00e4tename";
  return std::nullopt;
}

std::string RefusalMessage(std::string_view name, std::string_view reason) {
  return "\u201e" + Printable(name) + "\u201c ist kein g\u00fcltiger Dateiname: " + std::string(reason);
}

std::string Printable(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    std::size_t start = i;
    bool ok = true;
    char32_t c = text::DecodeUtf8(name, i, ok);
    if (!ok) {
      auto b = static_cast<unsigned char>(name[start]);
      out += "\\x";
      out.push_back(coding::kHexUpper[b >> 4]);
      out.push_back(coding::kHexUpper[b & 15]);
    } else if (c < 0x80 && IsControl(c)) {
      out += "\\x";
      out.push_back(coding::kHexUpper[c >> 4]);
      out.push_back(coding::kHexUpper[c & 15]);
    } else if (IsControl(c)) {
      out += "\\u00";
      out.push_back(coding::kHexUpper[(c >> 4) & 15]);
      out.push_back(coding::kHexUpper[c & 15]);
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  return out;
}

std::string FinalElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  return std::string(name);
}


}  // namespace names
