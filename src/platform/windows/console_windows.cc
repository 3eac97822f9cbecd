// Program output on Windows: a console window gets whole UTF-16 texts
// through WriteConsoleW, a pipe or a file the UTF-8 bytes.
#include <windows.h>
#include <io.h>

#include <string>

#include "platform/console.h"
#include "platform/crypto.h"

namespace platform {

void WriteText(std::FILE* to, std::string_view utf8) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(to)));
  DWORD mode = 0;
  if (utf8.empty() || h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) {
    std::fwrite(utf8.data(), 1, utf8.size(), to);
    return;
  }
  // What the C runtime still holds goes first.
  std::fflush(to);
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) {
    std::fwrite(utf8.data(), 1, utf8.size(), to);
    std::fflush(to);
    return;
  }
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  // Older consoles refuse writes above about 64 KiB at once; pieces of
  // 8192 characters, never cutting a surrogate pair.
  constexpr std::size_t kPiece = 8192;
  std::size_t done = 0;
  while (done < w.size()) {
    std::size_t len = w.size() - done < kPiece ? w.size() - done : kPiece;
    if (done + len < w.size() && IS_HIGH_SURROGATE(w[done + len - 1])) --len;
    DWORD put = 0;
    if (!WriteConsoleW(h, w.data() + done, static_cast<DWORD>(len), &put, nullptr) || put == 0) break;
    done += put;
  }
  SecureWipe(w.data(), w.size() * sizeof(wchar_t));
}

}  // namespace platform
