// Process-level services: the program's own path, the browser, hidden
// files, and UTF-8 arguments and console.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/secret.h"

namespace platform {

// Absolute path of the running program file.
strovo::Result<std::filesystem::path> ProgramPath();

// Starts the default browser on url without waiting for it. The address
// never appears on a command line that another user could read: on Linux
// the browser gets a start file (in a new folder only this user can
// enter) that forwards it to url. EndBrowserStart removes that file; the
// program calls it when it ends.
strovo::Status OpenBrowser(std::string_view url);
void EndBrowserStart();

// One line of standard input: the bytes up to and including the first line
// feed, or up to the end of the input or a read error. Read a byte at a
// time straight from the system, so that no buffer of the C library keeps
// a copy of a secret and nothing after the line is consumed.
Secret ReadStdinLine();

// For a process that holds secrets: it writes no core file or crash dump
// and (Linux) other processes of the same user cannot read its memory.
void KeepSecretsInMemory();

// Keeps the pages of [p, p+len) in memory, never written to swap, where the
// system allows it (a limit on locked memory may refuse; then nothing
// happens). UnlockFromMemory ends that.
void LockInMemory(const void* p, std::size_t len);
void UnlockFromMemory(const void* p, std::size_t len);

// Marks a file or folder hidden (and system) where the file system knows
// such attributes; a no-op success elsewhere.
strovo::Status HideFile(const std::filesystem::path& path);

// The process arguments as UTF-8 (on Windows converted from UTF-16), and a
// console that shows UTF-8 output.
std::vector<std::string> Utf8Args(int argc, char** argv);
void InitConsole();

// Whether the program has its console window to itself: Windows made one
// for it because it was started from Explorer (a double-click), not from a
// prompt. Always false elsewhere.
bool OwnsConsoleAlone();
// Waits until a key is pressed in the program's console; returns at once
// when there is no console to read from.
void WaitForKey();

// Socket options for a listening socket before it binds: on Windows
// SO_EXCLUSIVEADDRUSE alone, so that no other program can bind the same
// address and port and take its connections; elsewhere none (a port that
// one socket listens on cannot be bound again there).
void ListenerSocketOptions(std::uintptr_t socket);

// The system's message for the last failed socket call of this thread
// (errno here, WSAGetLastError on Windows).
std::string LastSocketErrorMessage();

// Whether standard error is a terminal (a console window on Windows), where
// a progress line may be shown.
bool StderrIsTerminal();

// The path in the form in which the system takes it at any length. On
// Windows a path beyond the classic limit of 260 characters is made
// absolute and given the \\?\ prefix (\\?\UNC\ for a share); shorter
// paths, and every path elsewhere, come back as they are. For calls into
// the system only: messages show the path as the user wrote it.
std::filesystem::path LongPath(const std::filesystem::path& p);

// Converts between UTF-8 text and a path without going through a code page.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string PathToUtf8(const std::filesystem::path& p);

// A target drive or folder given on the command line (-drive, clone's
// target) as a path. On Windows a drive letter alone or with either slash
// ("E:", "E:\\", "E:/") names the drive's root; a value with a double quote
// is refused with a message that shows it and how to write it (cmd's rule
// turns "E:\\" followed by more arguments into one value such as
// `E:" -label Stick`). what names the argument in that message. Elsewhere
// the text is the path as it stands.
strovo::Result<std::filesystem::path> TargetFolder(std::string_view utf8, std::string_view what);

// While it lives, the calling thread holds back the signals by which a user
// or a closing session ends a process (interrupt, terminate, hang-up,
// quit); one that arrives meanwhile takes effect when the guard ends. It
// guards writes that must not be cut off in the middle. It cannot hold back
// SIGKILL, nor a signal that the system delivers to another thread of the
// process (a program with several threads takes such requests through
// OnTerminationRequest instead). A no-op on Windows.
class HoldTermination {
 public:
  HoldTermination();
  ~HoldTermination();
  HoldTermination(const HoldTermination&) = delete;
  HoldTermination& operator=(const HoldTermination&) = delete;

 private:
  alignas(8) unsigned char saved_[128];  // the thread's previous signal mask
  bool held_ = false;
};

// Turns the requests by which a user or a closing session ends a process
// into a call of fn, so that the program can end its run the normal way.
// Call it once, before the program starts any other thread.
//
// POSIX: interrupt, terminate, hang-up and quit are blocked in the calling
// thread (every thread started later inherits that), and a thread of its
// own waits for them and calls fn on the first; later ones are taken and
// dropped. One that the process was started with set to be ignored (as
// nohup does with hang-up) stays ignored. Programs started later begin with
// none of them blocked.
//
// Windows: a console control handler calls fn on Ctrl+C, Ctrl+Break, the
// closing of the console window, logoff and shutdown. After the last three
// the system ends the process once the handler returns, so there the
// handler waits a few seconds, time for the program to finish its own end
// (which ends the process).
void OnTerminationRequest(std::function<void()> fn);

}  // namespace platform
