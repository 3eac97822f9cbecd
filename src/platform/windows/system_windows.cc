// Process-level services on Windows: UTF-16 at the system boundary, UTF-8
// everywhere inside.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/crypto.h"
#include "platform/console.h"
#include "platform/system.h"

namespace platform {

using strovo::Error;
using strovo::Result;
using strovo::Status;

namespace {

std::string ToUtf8(const wchar_t* w, std::size_t n) {
  if (n == 0) return {};
  int len = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), s.data(), len, nullptr, nullptr);
  return s;
}

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int len = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(len > 0 ? len : 0), L'\0');
  if (len > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), len);
  return w;
}

Error LastError(std::string_view op) {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg = (n > 0 && buf) ? ToUtf8(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  if (msg.empty()) msg = "Windows-Fehler " + std::to_string(code);
  return Error(std::string(op) + ": " + msg);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged; plain arguments stay as they are.
std::wstring QuoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace

bool StderrIsTerminal() {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

Result<std::filesystem::path> ProgramPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("program path");
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return Error("program path: too long");
    buf.resize(buf.size() * 2);
  }
}

Status OpenBrowser(std::string_view url) {
  // rundll32 from the system folder, never one lying beside the program or
  // in the working folder (that is the stick). The address is one argument
  // on a command line that no shell reads.
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return LastError("rundll32");
  std::wstring exe = std::wstring(sys, n) + L"\\rundll32.exe";
  std::wstring cmd = QuoteArg(exe) + L" url.dll,FileProtocolHandler " +
                     QuoteArg(Widen(url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return LastError("rundll32");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Status::Ok();
}

void EndBrowserStart() {}

Secret ReadStdinLine() {
  // Typed into a console window: read as UTF-16, handed on as UTF-8,
  // whatever code page the console reads in.
  if (auto typed = ReadConsoleLine()) return std::move(*typed);
  Secret line;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return line;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void KeepSecretsInMemory() {
  // No error-report dialog and no report of a crash, which could carry a
  // memory dump with the key away. (Dumps that an administrator configures
  // for every program, LocalDumps, are beyond a program's reach.)
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void LockInMemory(const void* p, std::size_t len) {
  if (p && len) (void)VirtualLock(const_cast<void*>(p), len);
}

void UnlockFromMemory(const void* p, std::size_t len) {
  if (p && len) (void)VirtualUnlock(const_cast<void*>(p), len);
}

Status HideFile(const std::filesystem::path& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return LastError("attributes " + PathToUtf8(path));
  // Only the attributes SetFileAttributesW accepts go back (a folder's
  // directory bit, for one, is not among them).
  constexpr DWORD kSettable = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_READONLY |
                              FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_TEMPORARY;
  DWORD want = ((a & kSettable) | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(path.c_str(), want)) return LastError("attributes " + PathToUtf8(path));
  return Status::Ok();
}

std::vector<std::string> Utf8Args(int argc, char** argv) {
  // The C runtime's argv went through the ANSI code page; the UTF-16
  // command line did not.
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(ToUtf8(w[i], wcslen(w[i])));
  LocalFree(w);
  return out;
}

void InitConsole() {
  SetConsoleOutputCP(CP_UTF8);
  // Bytes pass through unchanged, as on Linux: no CR added before LF (the
  // console starts a new line on LF alone), and piped output is the same
  // on both systems.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathToUtf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Windows ends a console program on Ctrl+C through a handler thread; there
// is no signal mask to hold it back with.
HoldTermination::HoldTermination() {}
HoldTermination::~HoldTermination() {}

namespace {

std::function<void()>* g_onTermination = nullptr;
std::atomic<bool> g_terminationCalled{false};

// How long the handler keeps the process alive after the console closes,
// the user logs off or the system shuts down: the system allows about five
// seconds before it ends the process itself.
constexpr DWORD kEndGraceMs = 4500;

BOOL WINAPI TerminationHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (!g_terminationCalled.exchange(true) && g_onTermination && *g_onTermination) (*g_onTermination)();
  // The process ends as soon as this handler returns from one of these;
  // the program's own end (which ends the process) comes first.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(kEndGraceMs);
  return TRUE;
}

}  // namespace

void OnTerminationRequest(std::function<void()> fn) {
  // Kept for the life of the process: the handler may run until its end.
  g_onTermination = new std::function<void()>(std::move(fn));
  SetConsoleCtrlHandler(TerminationHandler, TRUE);
}

Result<std::filesystem::path> TargetFolder(std::string_view utf8, std::string_view what) {
  auto isDrive = [](std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
  };
  const bool drive = isDrive(utf8);
  if (utf8.find('"') != std::string_view::npos) {
    std::string_view bare = utf8.substr(utf8.find_first_not_of('"') == std::string_view::npos ? utf8.size()
                                                                                              : utf8.find_first_not_of('"'));
    // A double quote never belongs to a Windows path: it is what cmd's
    // quoting leaves of "E:\" (a backslash before the closing quote keeps
    // the quote, and the value runs on into the next arguments).
    const std::string d = isDrive(bare) ? std::string(bare.substr(0, 1)) + ":" : std::string("E:");
    return Error(std::string(what) + " \u201e" + std::string(utf8) +
                 "\u201c ist kein g\u00fcltiger Pfad: ein Anf\u00fchrungszeichen kann nicht darin vorkommen. "
                 "In der Eingabeaufforderung wird aus \\\" ein Anf\u00fchrungszeichen, der Wert l\u00e4uft "
                 "dann in die folgenden Angaben weiter. Bitte " + d + "\\ ohne Anf\u00fchrungszeichen schreiben, " +
                 d + " allein oder \"" + d + "\\\\\".");
  }
  if (drive && (utf8.size() == 2 || (utf8.size() == 3 && (utf8[2] == '/' || utf8[2] == '\\'))))
    return std::filesystem::path(std::wstring{static_cast<wchar_t>(utf8[0]), L':', L'\\'});
  return PathFromUtf8(utf8);
}

std::filesystem::path LongPath(const std::filesystem::path& p) {
  const std::wstring& w = p.native();
  // Folders are limited to 248 characters (room for an 8.3 name); the
  // margin leaves room for a name joined on by the system itself.
  constexpr std::size_t kShort = 240;
  if (w.size() < kShort || w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return p;
  // The prefixed form is taken literally: no "." or ".." resolved, no "/"
  // turned into "\\", no relative part. GetFullPathNameW does that first.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return p;
  full.resize(n);
  if (full.starts_with(L"\\\\?\\")) return std::filesystem::path(full);
  if (full.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + full.substr(2));
  return std::filesystem::path(L"\\\\?\\" + full);
}

void ListenerSocketOptions(std::uintptr_t socket) {
  // Not together with SO_REUSEADDR: once that is set, the exclusive
  // option fails, and another program could bind the port as well.
  BOOL yes = TRUE;
  setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
}

bool OwnsConsoleAlone() {
  // A prompt shares its console with the programs it starts; a console
  // made for a program started from Explorer holds that program alone.
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

void WaitForKey() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return;
  FlushConsoleInputBuffer(in);
  for (;;) {
    INPUT_RECORD r;
    DWORD n = 0;
    if (!ReadConsoleInputW(in, &r, 1, &n)) return;
    if (n == 1 && r.EventType == KEY_EVENT && r.Event.KeyEvent.bKeyDown) return;
  }
}

std::string LastSocketErrorMessage() {
  const int err = WSAGetLastError();
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
  if (w.empty()) return "Winsock error " + std::to_string(err);
  return PathToUtf8(std::filesystem::path(w));
}

}  // namespace platform
