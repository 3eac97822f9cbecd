// Files over Win32 handles (wide-character API, so UTF-8 names survive).
#include <windows.h>

#include <string>

#include "common/syserror.h"
#include "platform/file.h"
#include "platform/system.h"

namespace platform {

using strovo::Error;
using strovo::SysKind;

namespace {

// The system's own text for an error code, in UTF-8, without the trailing
// line break and full stop that FormatMessage appends.
std::string WinMessage(DWORD code) {
  // With ALLOCATE_BUFFER the system allocates the text and stores its address here, hence the odd
  // cast of &buf; the memory goes back through LocalFree. IGNORE_INSERTS leaves placeholders such
  // as %1 as they are, since no arguments are passed.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string msg;
  if (n > 0 && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    msg.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), msg.data(), len, nullptr, nullptr);
  }
  if (buf) LocalFree(buf);
  while (!msg.empty() && (msg.back() == '\r' || msg.back() == '\n' || msg.back() == ' ' || msg.back() == '.'))
    msg.pop_back();
  // Codes without a system text still get a message that names them: code 5 would give
  // "Windows-Fehler 5".
  if (msg.empty()) msg = "Windows-Fehler " + std::to_string(code);
  return msg;
}

// The position of a read or write that names its offset.
OVERLAPPED at(std::uint64_t pos) {
  OVERLAPPED ov{};
  // The 64-bit offset is split into halves: 0x180000000 becomes Offset 0x80000000 and OffsetHigh
  // 1. The handles here are opened without FILE_FLAG_OVERLAPPED, so the calls still block and the
  // structure only carries the position.
  ov.Offset = static_cast<DWORD>(pos);
  ov.OffsetHigh = static_cast<DWORD>(pos >> 32);
  return ov;
}

// Sorts Win32 codes into the kinds that callers can act on: full medium, file too large, write
// protection, failing device. A code not listed becomes Other, with its text still in the message.
SysKind kindOf(DWORD e) {
  switch (e) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return SysKind::NoSpace;
    case ERROR_FILE_TOO_LARGE:
      return SysKind::TooLarge;
    case ERROR_WRITE_PROTECT:
      return SysKind::ReadOnlyMedium;
    case ERROR_NOT_READY:
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_REMOVED:
      return SysKind::DeviceIO;
    default:
      return SysKind::Other;
  }
}

Error winError(std::string_view op, std::string_view name, DWORD e) {
  return strovo::SystemFailure(op, name, WinMessage(e), kindOf(e));
}

HANDLE H(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Lets other handles read, write, rename and delete the file while it is open here. Exclusion
// between users comes from TryClaim, not from the open.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// ReadFile and WriteFile take 32-bit lengths, so longer transfers go in pieces of at most 1 GiB.
constexpr DWORD kChunk = 1u << 30;

}  // namespace

Error SystemError(std::string_view op, const fs::path& path) {
  // The code is fetched before anything else, as converting the path could overwrite it. For the
  // same reason callers must come here straight after the failed call, or set the code again with
  // SetLastError.
  DWORD e = GetLastError();
  return winError(op, PathToUtf8(path), e);
}

Error SystemError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  // On Windows the values of system_category are Win32 codes, so they get the same text and kind
  // as a direct failure. Other categories are matched through the portable std::errc conditions
  // below.
  if (ec.category() == std::system_category())
    return winError(op, PathToUtf8(path), static_cast<DWORD>(ec.value()));
  SysKind kind = ec == std::errc::no_space_on_device  ? SysKind::NoSpace
                 : ec == std::errc::file_too_large    ? SysKind::TooLarge
                 : ec == std::errc::read_only_file_system ? SysKind::ReadOnlyMedium
                 : ec == std::errc::io_error          ? SysKind::DeviceIO
                                                      : SysKind::Other;
  return strovo::SystemFailure(op, PathToUtf8(path), ec.message(), kind);
}

namespace {

// The flags and file-system name of the medium that holds `existing` (a file
// or folder), asked through a handle on it: asking by the volume's root
// would open the device itself, which a standard user may not do (and under
// wine prints an error on stderr).
bool MediumOf(const fs::path& existing, DWORD* flags, std::wstring* fsName) {
  // FILE_READ_ATTRIBUTES is enough for the volume query, and a folder can be opened only with
  // FILE_FLAG_BACKUP_SEMANTICS.
  HANDLE h = CreateFileW(LongPath(existing).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  wchar_t name[MAX_PATH + 1] = {};
  DWORD f = 0;
  const bool ok = GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &f, name, MAX_PATH + 1) != 0;
  CloseHandle(h);
  if (!ok) return false;
  // Either result may be null when the caller does not need it; both stay untouched on failure.
  if (flags) *flags = f;
  if (fsName) *fsName = name;
  return true;
}

}  // namespace

// False means that a read-only attribute or a read-only volume was found. True is no promise:
// access rights are not looked at, and a medium that cannot be queried counts as writable.
bool CanWrite(const fs::path& path) {
  fs::path abs = path.is_absolute() ? path : fs::absolute(path);
  DWORD a = GetFileAttributesW(LongPath(abs).c_str());
  // On a folder the read-only attribute does not stop files from being written inside, so it
  // counts for files only.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0 && (a & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  DWORD flags = 0;
  // A file that does not exist yet has no handle to ask through, so its parent folder answers for
  // the medium.
  return !(MediumOf(a != INVALID_FILE_ATTRIBUTES ? abs : abs.parent_path(), &flags, nullptr) &&
           (flags & FILE_READ_ONLY_VOLUME));
}

File::File(std::intptr_t h, bool writable, const fs::path& path)
    : h_(h), writable_(writable), name_(PathToUtf8(path)) {}

// Uses the thread's last error, so no other system call may come between the failure and this one.
Error File::lastError(std::string_view op) const { return winError(op, name_, GetLastError()); }

namespace {
// What a step that a write plan stopped looks like to the caller.
Error cutError(std::string_view op, std::string_view name, WritePlan& plan, WritePlan::Step step) {
  // The stop is turned into a real Win32 code, so text and kind match those of a genuine disk
  // failure.
  return winError(op, name, plan.FailureOf(step) == WritePlan::Failure::NoSpace ? ERROR_DISK_FULL : ERROR_IO_DEVICE);
}
}  // namespace

// -1 is INVALID_HANDLE_VALUE as an integer, and also what Close leaves behind.
bool File::is_open() const { return h_ != -1; }

Result<File> File::OpenReadWriteOrRead(const fs::path& path) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) return File(reinterpret_cast<std::intptr_t>(h), true, path);
  // Any failure of the first open leads here, not just a refused write; the error a caller sees is
  // then the one from the read-only attempt.
  return OpenRead(path);
}

Result<File> File::OpenRead(const fs::path& path) {
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", path);
  return File(reinterpret_cast<std::intptr_t>(h), false, path);
}

Result<File> File::Create(const fs::path& path, unsigned) {
  // OPEN_ALWAYS and then cutting to zero rather than CREATE_ALWAYS: the
  // latter refuses to replace a file that carries the hidden or system
  // attribute, and the stick's own files (.hidden, autorun.inf) do.
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("create", path);
  // A successful OPEN_ALWAYS reports an existing file through the last error. It has to be read
  // before the File is built, because converting the path may change it.
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  File f(reinterpret_cast<std::intptr_t>(h), true, path);
  if (existed) {
    Status st = f.Truncate(0);
    if (!st) return st.error();
  }
  return f;
}

// Makes missing folders on the way and then opens or creates the last element, keeping what an
// existing file holds. For {"a", "b", "c.txt"} the loop handles dir\a and dir\a\b, and c.txt is
// opened after it.
Result<File> File::OpenBelow(const fs::path& dir, std::span<const std::string> elements, unsigned) {
  if (elements.empty()) return Error("open: no file name");
  // Windows has no openat: each element is looked at before it is used,
  // and the file itself is opened without following a reparse point and
  // checked on its handle. The system gets the long form of each path, so
  // that trees deeper than 260 characters unpack too; messages keep p.
  fs::path p = dir;
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    p /= PathFromUtf8(elements[i]);
    DWORD attrs = GetFileAttributesW(LongPath(p).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      // ERROR_ALREADY_EXISTS means someone else made the entry since the look above. The
      // attributes are read again, so that entry passes the same checks as one that was there from
      // the start.
      if (!CreateDirectoryW(LongPath(p).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return SystemError("mkdir", p);
      }
      attrs = GetFileAttributesW(LongPath(p).c_str());
    }
    // Tested before the folder bit, since a junction or a link to a folder carries both attributes
    // and would pass as a plain folder.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return ErrLinkInPath;
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      // SystemError reads the thread's last error. When a file stands where a folder is needed no
      // call has failed, so ERROR_DIRECTORY is put there for it.
      SetLastError(attrs == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
      return SystemError("mkdir", p);
    }
  }
  p /= PathFromUtf8(elements.back());
  HANDLE h = CreateFileW(LongPath(p).c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemError("open", p);
  File f(reinterpret_cast<std::intptr_t>(h), true, p);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return ErrLinkInPath;
  }
  return f;
}

// Windows walks each path afresh (OpenBelow); nothing is kept.
struct FilesBelow::Kept {};

FilesBelow::FilesBelow(fs::path dir) : dir_(std::move(dir)), kept_(std::make_unique<Kept>()) {}
FilesBelow::~FilesBelow() = default;

Result<File> FilesBelow::Open(std::span<const std::string> elements, unsigned mode, FileInfo* info) {
  auto f = File::OpenBelow(dir_, elements, mode);
  // Without info the file goes back as it is. With it, a failed ID or Size query returns an error
  // in place of the file, and *info is filled only when both succeed.
  if (!f || !info) return f;
  auto id = f->ID();
  if (!id) return id.error();
  auto size = f->Size();
  if (!size) return size.error();
  *info = {*id, *size};
  return f;
}

Status FilesBelow::Remove(std::span<const std::string> elements) { return RemoveBelow(dir_, elements); }

Status RemoveBelow(const fs::path& dir, std::span<const std::string> elements) {
  if (elements.empty()) return Error("remove: no file name");
  // As OpenBelow: each folder is looked at before it is used; DeleteFileW
  // removes a reparse point itself, never what it leads to.
  fs::path p = dir;
  // Covers the folders only, not the last element. Unlike OpenBelow it creates nothing: a missing
  // folder ends the removal with an error.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    p /= PathFromUtf8(elements[i]);
    DWORD attrs = GetFileAttributesW(LongPath(p).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return SystemError("remove", p);
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return ErrLinkInPath;
  }
  p /= PathFromUtf8(elements.back());
  if (!DeleteFileW(LongPath(p).c_str())) return SystemError("remove", p);
  return Status::Ok();
}

// Reads until len bytes are there or the file ends, so a short count means the end was reached.
// With 100 bytes in the file, offset 90 and len 20, the first pass gets 10, the second meets the
// end, and the result is 10.
Result<std::size_t> File::ReadAt(std::int64_t off, std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("read: negative offset");
  // An active write plan can make this read fail; it then looks like a device error and the file
  // is not touched.
  if (WritePlan* plan = CurrentWritePlan(); plan && plan->ReadFails(off, len))
    return winError("read", name_, ERROR_IO_DEVICE);
  std::size_t done = 0;
  while (done < len) {
    std::uint64_t pos = static_cast<std::uint64_t>(off) + done;
    OVERLAPPED ov = at(pos);
    DWORD want = len - done > kChunk ? kChunk : static_cast<DWORD>(len - done);
    DWORD got = 0;
    if (!ReadFile(H(h_), buf + done, want, &got, &ov)) {
      // Reading at or past the end with an explicit offset fails with ERROR_HANDLE_EOF instead of
      // returning zero bytes; for the caller that is a normal end.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return lastError("read");
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Makes a single ReadFile call, so it may give fewer bytes than asked for; callers that need the
// full length use ReadAt. At the end of the file the result is 0.
Result<std::size_t> File::ReadSome(std::int64_t off, std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("read: negative offset");
  if (WritePlan* plan = CurrentWritePlan(); plan && plan->ReadFails(off, len))
    return winError("read", name_, ERROR_IO_DEVICE);
  OVERLAPPED ov = at(static_cast<std::uint64_t>(off));
  DWORD want = len > kChunk ? kChunk : static_cast<DWORD>(len);
  DWORD got = 0;
  if (!ReadFile(H(h_), buf, want, &got, &ov)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return lastError("read");
  }
  return static_cast<std::size_t>(got);
}

// Success means that all len bytes were handed to the system. After an error a leading part may
// already be in the file.
Status File::WriteAt(std::int64_t off, const std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("write: negative offset");
  if (WritePlan* plan = CurrentWritePlan()) {
    // The plan answers how many of the bytes may go out. If it allows 1000 of 4096, the first 1000
    // are written and the call fails, leaving the file as a write broken off midway would.
    std::size_t allowed = plan->Write(off, buf, len);
    if (allowed < len) {
      if (allowed > 0) {
        OVERLAPPED ov = at(static_cast<std::uint64_t>(off));
        DWORD put = 0;
        (void)WriteFile(H(h_), buf, static_cast<DWORD>(allowed), &put, &ov);
      }
      return cutError("write", name_, *plan, WritePlan::Step::Write);
    }
  }
  std::size_t done = 0;
  while (done < len) {
    std::uint64_t pos = static_cast<std::uint64_t>(off) + done;
    OVERLAPPED ov = at(pos);
    DWORD want = len - done > kChunk ? kChunk : static_cast<DWORD>(len - done);
    DWORD put = 0;
    if (!WriteFile(H(h_), buf + done, want, &put, &ov)) return lastError("write");
    // Success without a single byte written would otherwise keep this loop running forever.
    if (put == 0) return Error("write: no progress");
    done += put;
  }
  return Status::Ok();
}

Result<std::int64_t> File::Size() {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(H(h_), &n)) return lastError("stat");
  return static_cast<std::int64_t>(n.QuadPart);
}

Result<FileID> File::ID() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(H(h_), &info)) return lastError("stat");
  // Volume serial number and file index together tell whether two open handles lead to the same
  // file, whatever path was used. The index is joined from halves: high 1 and low 2 give
  // 0x100000002.
  return FileID{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

Status File::Truncate(std::int64_t len) {
  if (len < 0) return Error("truncate: negative length");
  if (WritePlan* plan = CurrentWritePlan(); plan && !plan->Allow(WritePlan::Step::Truncate))
    return cutError("truncate", name_, *plan, WritePlan::Step::Truncate);
  // Sets the length directly, without moving the handle's file position. A len beyond the present
  // end makes the file longer.
  FILE_END_OF_FILE_INFO info;
  info.EndOfFile.QuadPart = len;
  if (!SetFileInformationByHandle(H(h_), FileEndOfFileInfo, &info, sizeof info)) return lastError("truncate");
  return Status::Ok();
}

Status File::Sync() {
  // A handle opened for reading only has nothing to flush, and
  // FlushFileBuffers refuses it.
  if (!writable_) return Status::Ok();
  if (WritePlan* plan = CurrentWritePlan(); plan && !plan->Allow(WritePlan::Step::Sync))
    return cutError("sync", name_, *plan, WritePlan::Step::Sync);
  if (!FlushFileBuffers(H(h_))) return lastError("sync");
  return Status::Ok();
}

Result<File> File::Duplicate() const {
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), H(h_), GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return lastError("open");
  File d;
  d.h_ = reinterpret_cast<std::intptr_t>(dup);
  // Carried over so that Sync treats the copy like the original. Each of the two handles is closed
  // on its own.
  d.writable_ = writable_;
  d.name_ = name_;
  return d;
}

// Locks on Windows are mandatory for the bytes they cover, so the claim
// locks one byte far beyond any data a container can reach: reads and
// writes through other handles are never refused, claims exclude each other.
Result<bool> File::TryClaim() {
  OVERLAPPED ov{};
  // Together the halves give offset 0x7FFFFFFFFFFFFF00, 255 below the largest signed 64-bit value.
  // Every process has to lock this same byte, or claims would no longer exclude each other.
  ov.Offset = 0xFFFFFF00u;
  ov.OffsetHigh = 0x7FFFFFFFu;
  if (LockFileEx(H(h_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
  DWORD e = GetLastError();
  // Someone else holds the claim: an ordinary answer, not an error. LOCKFILE_FAIL_IMMEDIATELY
  // makes the call return instead of waiting for them.
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  // The file system knows no locks. The claim is granted so that files there stay usable, but it
  // excludes nobody.
  if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return true;
  SetLastError(e);
  return lastError("lock");
}

Status RenameOver(const fs::path& from, const fs::path& to, File* heldTo) {
  // A file that is open elsewhere cannot always be replaced: close ours.
  if (heldTo) (void)heldTo->Close();
  // WRITE_THROUGH makes the call return only once the move has reached the disk. Copying is not
  // allowed by the flags, so a move to another volume fails.
  if (!MoveFileExW(LongPath(from).c_str(), LongPath(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return SystemError("rename", to);
  return Status::Ok();
}

// Windows writes dirty pages out by itself and has no per-range call for it.
Result<std::size_t> File::CopyWithin(std::int64_t from, std::int64_t to, std::size_t len, std::uint8_t* scratch) {
  // The block is read whole into scratch, which must hold len bytes, before any of it is written,
  // so the two ranges may overlap. At the end of the file less is copied, and the result tells how
  // much.
  auto got = ReadAt(from, scratch, len);
  if (!got) return got.error();
  if (Status st = WriteAt(to, scratch, *got); !st) return st.error();
  return *got;
}

// Does nothing, so callers may use it on every platform; Sync is the step that flushes the data.
void File::StartWriteback(std::int64_t, std::int64_t) {}

Status File::Close() {
  if (h_ == -1) return Status::Ok();
  HANDLE h = H(h_);
  // Cleared before the handle is closed: a second Close then does nothing, even after a failure,
  // and cannot hit a handle value the system has since given to something else.
  h_ = -1;
  if (!CloseHandle(h)) return lastError("close");
  return Status::Ok();
}

Result<std::vector<FolderEntry>> ListFolder(const fs::path& dir) {
  std::wstring pattern = LongPath(dir).native();
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  std::vector<FolderEntry> out;
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root
    return SystemError("open", dir);
  }
  do {
    std::wstring name(d.cFileName);
    // In a do-while loop continue jumps to the condition, so FindNextFileW still moves on to the
    // next entry.
    if (name == L"." || name == L"..") continue;
    // The reparse bit is tested first because a link to a folder has both bits. Links are listed
    // as links here, whereas PathType goes by their target.
    fs::file_type type = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? fs::file_type::symlink
                         : (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? fs::file_type::directory
                                                                             : fs::file_type::regular;
    out.push_back({fs::path(name), type});
  } while (FindNextFileW(h, &d));
  // Saved before FindClose, which may change it. ERROR_NO_MORE_FILES is the normal end; with any
  // other code the list is incomplete and is dropped.
  const DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    SetLastError(e);
    return SystemError("readdir", dir);
  }
  return out;
}

// Windows resolves every name along its whole path: the folder is only
// remembered.
Folder::Folder(Folder&& o) noexcept : dir_(std::move(o.dir_)), handle_(o.handle_) { o.handle_ = nullptr; }
Folder& Folder::operator=(Folder&& o) noexcept {
  dir_ = std::move(o.dir_);
  return *this;
}
Folder::~Folder() = default;

// Nothing is checked at this point: a folder that is missing or unreadable shows up only in List.
Result<Folder> Folder::Open(const fs::path& dir) { return Folder(dir); }

Result<std::vector<FolderEntry>> Folder::List() { return ListFolder(dir_); }

FoundFile Folder::Look(const fs::path&, const fs::path& path) {
  FoundFile found;
  found.type = PathType(path);
  std::error_code ec;
  // When the size cannot be read, found.size keeps its initial value and the type is still
  // returned.
  std::uintmax_t size = fs::file_size(LongPath(path), ec);
  if (!ec) found.size = static_cast<std::int64_t>(size);
  return found;
}

Result<File> Folder::OpenRead(const fs::path&, const fs::path& path) { return File::OpenRead(path); }

MediumRoom RoomOn(const fs::path& path) {
  MediumRoom room;
  // The nearest of path and its folders that exists.
  fs::path at = path;
  while (PathType(at) == fs::file_type::not_found) {
    fs::path up = at.parent_path();
    // Stops the climb at a root, which is its own parent, and at a bare relative name, whose
    // parent is empty; the current folder then stands in. With only D:\a present, D:\a\b\c.bin
    // ends at D:\a.
    if (up.empty() || up == at) {
      at = ".";
      break;
    }
    at = up;
  }
  const std::wstring w = LongPath(at).wstring();
  ULARGE_INTEGER avail;
  // Asks for the bytes available to this user, which a quota can make fewer than the medium has
  // free. If the query fails, room.free is left as it was.
  if (GetDiskFreeSpaceExW(w.c_str(), &avail, nullptr, nullptr))
    room.free = static_cast<std::int64_t>(avail.QuadPart);
  std::wstring fsName;
  // FAT and FAT32: no file reaches 4 GiB.
  if (MediumOf(at, nullptr, &fsName) && (fsName == L"FAT32" || fsName == L"FAT")) {
    room.maxFile = kFat32MaxFile;
    room.fileSystem = PathToUtf8(fs::path(fsName));
  }
  return room;
}

fs::file_type PathType(const fs::path& path) {
  const DWORD a = GetFileAttributesW(LongPath(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = GetLastError();
    // Only these two codes prove that nothing is there. Others, such as a refused access, give
    // unknown, which RoomOn takes as existing and so stops climbing.
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? fs::file_type::not_found : fs::file_type::unknown;
  }
  if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) return a & FILE_ATTRIBUTE_DIRECTORY ? fs::file_type::directory : fs::file_type::regular;
  std::error_code ec;  // a link: its target decides
  // A link whose target is gone comes out as not_found, although the link itself exists.
  return fs::status(LongPath(path), ec).type();
}

// True means the folder was made by this call, false that it was there before. A file of the same
// name is an error.
Result<bool> CreateFolder(const fs::path& dir) {
  if (CreateDirectoryW(LongPath(dir).c_str(), nullptr)) return true;
  const DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS && PathType(dir) == fs::file_type::directory) return false;
  // PathType makes system calls of its own, so the code from CreateDirectoryW is put back for
  // SystemError to read.
  SetLastError(e);
  return SystemError("mkdir", dir);
}

}  // namespace platform
