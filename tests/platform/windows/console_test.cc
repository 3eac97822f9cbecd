// The programs on a real console: each runs with its output on a console
// screen buffer of this test's own, and the test reads back what the
// screen shows. Umlauts, the dash and the ellipsis must show as
// themselves, not as replacement characters.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path BuildDir() { return fs::path(STROVO_BINARY_DIR); }

struct Screen {
  std::wstring text;  // the rows that were written, trailing blanks removed, joined by \n
  DWORD exitCode = 0;
  bool exited = false;
};

// The console of this process; made when the test runner has none.
void EnsureConsole() {
  if (GetConsoleWindow() != nullptr) return;
  DWORD ids[1];
  if (GetConsoleProcessList(ids, 1) > 0) return;
  AllocConsole();
}

std::wstring ReadScreen(HANDLE buf) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(buf, &info)) return L"<kein Bildschirmpuffer>";
  std::wstring all;
  const SHORT last = info.dwCursorPosition.X > 0 ? info.dwCursorPosition.Y : info.dwCursorPosition.Y - 1;
  for (SHORT y = 0; y <= last; ++y) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD n = 0;
    ReadConsoleOutputCharacterW(buf, row.data(), info.dwSize.X, COORD{0, y}, &n);
    row.resize(n);
    while (!row.empty() && row.back() == L' ') row.pop_back();
    all += row;
    all += L'\n';
  }
  return all;
}

// Runs the program with standard output and standard error on a new,
// empty screen buffer of the test's console.
Screen RunOnConsole(const std::wstring& program, const std::wstring& args) {
  EnsureConsole();
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE buf = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                         CONSOLE_TEXTMODE_BUFFER, nullptr);
  EXPECT_NE(buf, INVALID_HANDLE_VALUE) << "CreateConsoleScreenBuffer: " << GetLastError();
  COORD size{200, 300};
  SetConsoleScreenBufferSize(buf, size);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = buf;
  si.hStdError = buf;
  std::wstring cmd = L"\"" + program + L"\" " + args;
  PROCESS_INFORMATION pi{};
  Screen s;
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    CloseHandle(buf);
    return s;
  }
  s.exited = WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
  if (!s.exited) TerminateProcess(pi.hProcess, 99);
  GetExitCodeProcess(pi.hProcess, &s.exitCode);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  s.text = ReadScreen(buf);
  CloseHandle(buf);
  return s;
}

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

TEST(Console, UsageAndErrorsShowUmlautsAndDashes) {
  const std::wstring strovo = (BuildDir() / L"strovo.exe").wstring();
  const std::wstring unlock = (BuildDir() / L"strovo-unlock.exe").wstring();
  struct Case {
    std::wstring program, args, want;
    DWORD status;
  } cases[] = {
      // standard output: the usage text
      {strovo, L"", L"strovo \u2014 Trelk Vault Container-Werkzeug\n", 2},
      {strovo, L"", L"Ordner verschl\u00fcsseln (z.B. f\u00fcr die Cloud)\n", 2},
      // standard error: the error line
      {strovo, L"info Z:\\gibt\\es\\nicht.strovo", L"Fehler: strovo: keine g\u00fcltige Container-Datei\n", 1},
      // the unlock program's help on standard error
      {unlock, L"-h", L"Browser nicht automatisch \u00f6ffnen\n", 0},
  };
  for (const Case& c : cases) {
    Screen s = RunOnConsole(c.program, c.args);
    ASSERT_TRUE(s.exited) << Narrow(c.args);
    EXPECT_EQ(s.exitCode, c.status) << Narrow(c.args);
    EXPECT_NE(s.text.find(c.want), std::wstring::npos) << Narrow(c.args) << ": screen shows\n" << Narrow(s.text);
    EXPECT_EQ(s.text.find(L'\ufffd'), std::wstring::npos) << Narrow(c.args) << ": replacement character on screen";
  }
}

// Started from Explorer, the tool has a console window of its own, which
// would close before anyone could read the usage text.
TEST(Console, ToolStartedByDoubleClickExplainsItselfAndWaitsForAKey) {
  const std::wstring strovo = (BuildDir() / L"strovo.exe").wstring();
  std::wstring cmd = L"\"" + strovo + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(strovo.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 3000), DWORD{WAIT_TIMEOUT}) << "the window closed without waiting";

  FreeConsole();
  ASSERT_TRUE(AttachConsole(pi.dwProcessId)) << GetLastError();
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  const std::wstring text = ReadScreen(out);
  EXPECT_NE(text.find(L"strovo.exe ist ein Kommandozeilen-Werkzeug"), std::wstring::npos) << Narrow(text);
  EXPECT_NE(text.find(L"  strovo.exe -h\n"), std::wstring::npos) << Narrow(text);
  EXPECT_NE(text.find(L"Weiter mit einer beliebigen Taste \u2026"), std::wstring::npos) << Narrow(text);

  INPUT_RECORD key{};
  key.EventType = KEY_EVENT;
  key.Event.KeyEvent.bKeyDown = TRUE;
  key.Event.KeyEvent.wRepeatCount = 1;
  key.Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
  key.Event.KeyEvent.uChar.UnicodeChar = L'\r';
  DWORD n = 0;
  EXPECT_TRUE(WriteConsoleInputW(in, &key, 1, &n)) << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), DWORD{WAIT_OBJECT_0}) << "a key did not end it";
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  EXPECT_EQ(code, 2u);
  TerminateProcess(pi.hProcess, 99);
  CloseHandle(in);
  CloseHandle(out);
  FreeConsole();
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace
