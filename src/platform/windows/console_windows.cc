// Program output on Windows: a console window gets whole UTF-16 texts
// through WriteConsoleW, a pipe or a file the UTF-8 bytes. Text typed into
// a console window is read as UTF-16 with ReadConsoleW.
#include <windows.h>
#include <io.h>

#include <iterator>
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

std::optional<Secret> ReadConsoleLine() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return std::nullopt;
  // A whole line, edited and ended with Enter; echo stays as the user has it.
  const DWORD lineMode = mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
  if (lineMode != mode) SetConsoleMode(in, lineMode);
  Secret line;
  wchar_t piece[256];
  DWORD carried = 0;  // a high surrogate whose pair comes with the next piece
  char utf8[sizeof piece / sizeof piece[0] * 3];
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, piece + carried, static_cast<DWORD>(std::size(piece)) - carried, &got, nullptr) ||
        got == 0) {
      break;
    }
    DWORD n = carried + got;
    const bool ends = piece[n - 1] == L'\n';
    carried = !ends && IS_HIGH_SURROGATE(piece[n - 1]) ? 1 : 0;
    n -= carried;
    const int len = WideCharToMultiByte(CP_UTF8, 0, piece, static_cast<int>(n), utf8, sizeof utf8, nullptr, nullptr);
    if (len > 0) line.append(utf8, static_cast<std::size_t>(len));
    if (carried) piece[0] = piece[n];
    if (ends) break;
  }
  SecureWipe(piece, sizeof piece);
  SecureWipe(utf8, sizeof utf8);
  if (lineMode != mode) SetConsoleMode(in, mode);
  // Ctrl+Z and Enter: the end of the input, as for a file.
  if (!line.empty() && line.str()[0] == '\x1a') line.clear();
  return line;
}

}  // namespace platform
