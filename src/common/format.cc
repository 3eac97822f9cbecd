#include "common/format.h"

#include <cinttypes>
#include <vector>

#include "platform/console.h"

namespace strovo {

std::size_t CodePoints(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

namespace {

struct Directive {
  bool left = false;
  std::size_t width = 0;
  int precision = -1;
  char conv = 0;
};

void Pad(std::string& out, std::string_view body, std::size_t cols, const Directive& s) {
  std::size_t fill = s.width > cols ? s.width - cols : 0;
  if (!s.left) out.append(fill, ' ');
  out.append(body);
  if (s.left) out.append(fill, ' ');
}

std::string IntText(std::int64_t v) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%" PRId64, v);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string FloatText(double v, int precision) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, v);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) >= sizeof buf) {
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), "%.*f", precision < 0 ? 6 : precision, v);
    return std::string(big.data(), static_cast<std::size_t>(n));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ArgText(const FormatArg& a, const Directive& s) {
  switch (a.kind()) {
    case FormatArg::Kind::Text:
      return std::string(a.text());
    case FormatArg::Kind::Int:
      return s.conv == 'f' ? FloatText(static_cast<double>(a.integer()), s.precision) : IntText(a.integer());
    case FormatArg::Kind::Float:
      return s.conv == 'd' ? IntText(static_cast<std::int64_t>(a.floating())) : FloatText(a.floating(), s.precision);
  }
  return {};
}

}  // namespace

std::string Format(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 32);
  auto next = args.begin();
  std::size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    Directive s;
    if (i < fmt.size() && fmt[i] == '-') {
      s.left = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') s.width = s.width * 10 + static_cast<std::size_t>(fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      s.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') s.precision = s.precision * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size() || (fmt[i] != 's' && fmt[i] != 'd' && fmt[i] != 'f')) {
      // Not a conversion we know: copy it as it stands.
      out.append(fmt.substr(start, i - start));
      continue;
    }
    s.conv = fmt[i++];
    if (next == args.end()) continue;
    std::string body = ArgText(*next++, s);
    Pad(out, body, CodePoints(body), s);
  }
  return out;
}

void Print(std::FILE* to, std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string s = Format(fmt, args);
  platform::WriteText(to, s);
}

void Print(std::string_view text) { platform::WriteText(stdout, text); }

std::string HumanBytes(std::int64_t n) {
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  if (n < 1024) return Format("%d Byte", {n});
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  std::string s = Format("%.1f ", {v}) + units[u];
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

}  // namespace strovo
