// Runs a program on a console and prints what the console's screen shows,
// as UTF-8 on standard output; the exit status is the program's. The tests
// use it to see the programs' texts as a user sees them in a console
// window, and to type into a console.
//
// A console window needs a display; without one, a pseudo console (the
// console host without a window) still holds a real screen buffer and a
// real input buffer. This program attaches to it and reads the screen back
// with ReadConsoleOutputCharacterW.
//
//   console_screen [--input-cp N] [--type TEXT] [--until TEXT] PROGRAM [ARGS...]
//       PROGRAM's standard output and error on a fresh screen buffer of the
//       console, its standard input the console's input, into which TEXT
//       and Enter are typed (the console's input code page set to N first).
//       With --until, PROGRAM is ended once the screen shows that text;
//       the exit status is 0 then.
//   console_screen --alone --wait-for TEXT PROGRAM [ARGS...]
//       PROGRAM alone on a console of its own, as when started from
//       Explorer: the screen is printed once it shows TEXT (or PROGRAM has
//       ended), then a key is pressed. Says on standard error whether
//       PROGRAM was still waiting then.
//   console_screen --bytes TEXT
//       Writes TEXT's UTF-8 bytes one at a time to standard output, as the
//       C runtime hands a console its text: a control that shows what a
//       console makes of split sequences.
//   console_screen --read-line
//       Reads one line from the console that is standard input the way the
//       programs read a typed password, and writes its UTF-8 bytes in hex.
//   console_screen --read-bytes
//       The control: reads one line a byte at a time (ReadFile, as the C
//       runtime reads), and writes those bytes in hex.
//   console_screen --hold
//       Waits; a process that keeps the console alive while the test
//       attaches to it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/console.h"

namespace {

using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using ClosePseudoConsoleFn = void(WINAPI*)(void*);
// ProcThreadAttributePseudoConsole (22) | PROC_THREAD_ATTRIBUTE_INPUT
constexpr DWORD_PTR kAttributePseudoConsole = 0x20016;

HANDLE g_stdout = INVALID_HANDLE_VALUE;
HANDLE g_stderr = INVALID_HANDLE_VALUE;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

void Put(HANDLE h, const std::string& s) {
  DWORD n = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

[[noreturn]] void Die(const std::string& what) {
  Put(g_stderr, "console_screen: " + what + " (" + std::to_string(GetLastError()) + ")\n");
  std::exit(125);
}

// One argument as the C runtime splits the command line again.
std::wstring Quote(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring q = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    q += c;
  }
  q.append(slashes * 2, L'\\');
  return q + L"\"";
}

std::wstring CommandLine(const std::vector<std::wstring>& args) {
  std::wstring cmd;
  for (const std::wstring& a : args) {
    if (!cmd.empty()) cmd += L' ';
    cmd += Quote(a);
  }
  return cmd;
}

// The rows up to the cursor, trailing blanks removed, each ending in \n.
std::wstring ReadScreen(HANDLE buf) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(buf, &info)) Die("GetConsoleScreenBufferInfo");
  const SHORT last = info.dwCursorPosition.X > 0 ? info.dwCursorPosition.Y : info.dwCursorPosition.Y - 1;
  std::wstring all;
  for (SHORT y = 0; y <= last; ++y) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD n = 0;
    if (!ReadConsoleOutputCharacterW(buf, row.data(), info.dwSize.X, COORD{0, y}, &n)) Die("ReadConsoleOutputCharacterW");
    row.resize(n);
    while (!row.empty() && row.back() == L' ') row.pop_back();
    all += row + L'\n';
  }
  return all;
}

void PressKeys(HANDLE in, const std::wstring& text) {
  std::vector<INPUT_RECORD> keys;
  for (wchar_t c : text) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = TRUE;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = c == L'\r' ? VK_RETURN : 0;
    r.Event.KeyEvent.uChar.UnicodeChar = c;
    keys.push_back(r);
    r.Event.KeyEvent.bKeyDown = FALSE;
    keys.push_back(r);
  }
  DWORD n = 0;
  if (!WriteConsoleInputW(in, keys.data(), static_cast<DWORD>(keys.size()), &n) || n != keys.size())
    Die("WriteConsoleInputW");
}

DWORD WINAPI Drain(void* pipe) {
  char b[4096];
  DWORD n = 0;
  while (ReadFile(static_cast<HANDLE>(pipe), b, sizeof b, &n, nullptr) && n > 0) {
  }
  return 0;
}

struct PseudoConsole {
  void* handle = nullptr;
  ClosePseudoConsoleFn close = nullptr;
};

PseudoConsole MakePseudoConsole() {
  HMODULE k = GetModuleHandleW(L"kernel32.dll");
  auto create = reinterpret_cast<CreatePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "CreatePseudoConsole")));
  PseudoConsole pc;
  pc.close = reinterpret_cast<ClosePseudoConsoleFn>(reinterpret_cast<void*>(GetProcAddress(k, "ClosePseudoConsole")));
  if (!create || !pc.close) Die("CreatePseudoConsole fehlt");
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!CreatePipe(&inRead, &inWrite, nullptr, 0) || !CreatePipe(&outRead, &outWrite, nullptr, 0)) Die("CreatePipe");
  if (create(COORD{200, 50}, inRead, outWrite, 0, &pc.handle) != S_OK) Die("CreatePseudoConsole");
  // The host renders the screen into this pipe; it must not fill up.
  HANDLE t = CreateThread(nullptr, 0, Drain, outRead, 0, nullptr);
  if (!t) Die("CreateThread");
  CloseHandle(t);
  return pc;
}

// Starts cmd on the pseudo console. Without standard handles given, it
// gets none of this program's (its pipes): the console's own are opened
// only once attached.
PROCESS_INFORMATION StartOn(const PseudoConsole& pc, std::wstring cmd, HANDLE in = nullptr, HANDLE out = nullptr,
                            DWORD flags = 0) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, kAttributePseudoConsole, pc.handle, sizeof pc.handle, nullptr, nullptr))
    Die("UpdateProcThreadAttribute");
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.lpAttributeList = attrs;
  if (in != nullptr) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = out;
  } else {
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, in != nullptr, EXTENDED_STARTUPINFO_PRESENT | flags,
                      nullptr, nullptr, &si.StartupInfo, &pi))
    Die("CreateProcessW");
  DeleteProcThreadAttributeList(attrs);
  return pi;
}

void AttachTo(DWORD pid) {
  FreeConsole();
  for (int i = 0; i < 200; ++i) {
    if (AttachConsole(pid)) return;
    Sleep(50);
  }
  Die("AttachConsole");
}

HANDLE OpenConsole(const wchar_t* name, bool inherit) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inherit ? TRUE : FALSE};
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) Die("CreateFileW");
  return h;
}

int WriteBytes(const std::wstring& text) {
  SetConsoleOutputCP(CP_UTF8);
  const std::string bytes = Utf8(text);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  for (char b : bytes) {
    DWORD n = 0;
    WriteFile(out, &b, 1, &n, nullptr);
  }
  return 0;
}

int ReadLine(bool bytewise) {
  std::optional<platform::Secret> line;
  if (bytewise) {
    line.emplace();
    char c = 0;
    DWORD n = 0;
    while (c != '\n' && ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) line->push_back(c);
  } else {
    line = platform::ReadConsoleLine();
  }
  if (!line) {
    Put(GetStdHandle(STD_OUTPUT_HANDLE), "keine Konsole\n");
    return 1;
  }
  std::string hex;
  for (unsigned char c : line->view()) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02x", hex.empty() ? "" : " ", c);
    hex += b;
  }
  Put(GetStdHandle(STD_OUTPUT_HANDLE), "Bytes: " + hex + "\n");
  return 0;
}

int RunShared(const std::wstring& self, const std::vector<std::wstring>& program, const std::wstring& type,
              UINT inputCp, const std::wstring& until) {
  PseudoConsole pc = MakePseudoConsole();
  PROCESS_INFORMATION keeper = StartOn(pc, CommandLine({self, L"--hold"}));
  AttachTo(keeper.dwProcessId);
  if (inputCp != 0 && !SetConsoleCP(inputCp)) Die("SetConsoleCP");

  HANDLE in = OpenConsole(L"CONIN$", true);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE screen = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                            CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) Die("CreateConsoleScreenBuffer");
  if (!SetConsoleScreenBufferSize(screen, COORD{200, 1000})) Die("SetConsoleScreenBufferSize");

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = screen;
  si.hStdError = screen;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = CommandLine(program);
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    Die("CreateProcessW " + Utf8(program[0]));
  if (!type.empty()) PressKeys(in, type + L"\r");
  bool ended = false, shown = false;
  for (int i = 0; i < 1200 && !ended && !shown; ++i) {
    ended = WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0;
    shown = !until.empty() && ReadScreen(screen).find(until) != std::wstring::npos;
  }
  if (!ended) TerminateProcess(pi.hProcess, shown ? 0 : 124);
  WaitForSingleObject(pi.hProcess, 10000);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  Put(g_stdout, Utf8(ReadScreen(screen)));
  if (!ended && !shown) Put(g_stderr, "console_screen: Programm nach 120 s beendet\n");
  TerminateProcess(keeper.hProcess, 0);
  FreeConsole();
  pc.close(pc.handle);
  return static_cast<int>(code);
}

int RunAlone(const std::wstring& self, const std::vector<std::wstring>& program,
             const std::wstring& waitFor) {
  PseudoConsole pc = MakePseudoConsole();
  PROCESS_INFORMATION keeper = StartOn(pc, CommandLine({self, L"--hold"}));
  AttachTo(keeper.dwProcessId);
  HANDLE in = OpenConsole(L"CONIN$", true);
  HANDLE out = OpenConsole(L"CONOUT$", true);
  // The program starts held, with the console's handles; once this program
  // and the keeper have left the console, it is the console's only one,
  // as when Explorer starts it. The handles still reach the console.
  PROCESS_INFORMATION pi = StartOn(pc, CommandLine(program), in, out, CREATE_SUSPENDED);
  FreeConsole();
  TerminateProcess(keeper.hProcess, 0);
  WaitForSingleObject(keeper.hProcess, 10000);
  ResumeThread(pi.hThread);
  std::wstring screen;
  bool ended = false;
  for (int i = 0; i < 200; ++i) {
    screen = ReadScreen(out);
    ended = WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    if (ended || screen.find(waitFor) != std::wstring::npos) break;
    Sleep(50);
  }
  Put(g_stdout, Utf8(screen));
  if (!ended) {
    Put(g_stderr, "console_screen: Programm wartet\n");
    PressKeys(in, L"\r");
    if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 124);
      Put(g_stderr, "console_screen: Programm endet nach dem Tastendruck nicht\n");
    }
  }
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  pc.close(pc.handle);
  return static_cast<int>(code);
}

}  // namespace

int main() {
  g_stdout = GetStdHandle(STD_OUTPUT_HANDLE);
  g_stderr = GetStdHandle(STD_ERROR_HANDLE);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv + 1, argv + argc);
  LocalFree(argv);

  wchar_t selfPath[MAX_PATH];
  GetModuleFileNameW(nullptr, selfPath, MAX_PATH);
  const std::wstring self = selfPath;
  std::wstring type, waitFor, until;
  UINT inputCp = 0;
  bool alone = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (a == L"--hold") {
      Sleep(INFINITE);
    } else if (a == L"--read-line" || a == L"--read-bytes") {
      return ReadLine(a == L"--read-bytes");
    } else if (a == L"--bytes" && i + 1 < args.size()) {
      return WriteBytes(args[i + 1]);
    } else if (a == L"--type" && i + 1 < args.size()) {
      type = args[++i];
    } else if (a == L"--input-cp" && i + 1 < args.size()) {
      inputCp = static_cast<UINT>(std::wcstoul(args[++i].c_str(), nullptr, 10));
    } else if (a == L"--until" && i + 1 < args.size()) {
      until = args[++i];
    } else if (a == L"--wait-for" && i + 1 < args.size()) {
      waitFor = args[++i];
    } else if (a == L"--alone") {
      alone = true;
    } else {
      break;
    }
  }
  std::vector<std::wstring> program(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (program.empty()) {
    Put(g_stderr, "Aufruf: console_screen [--input-cp N] [--type TEXT] [--until TEXT] PROGRAMM [ARGUMENTE...]\n");
    return 125;
  }
  if (alone && waitFor.empty()) {
    Put(g_stderr, "console_screen: --alone braucht --wait-for\n");
    return 125;
  }
  return alone ? RunAlone(self, program, waitFor) : RunShared(self, program, type, inputCp, until);
}
