// Files over POSIX descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/syserror.h"
#include "platform/file.h"

namespace platform {

using strovo::Error;
using strovo::SysKind;

namespace {

SysKind kindOf(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return SysKind::NoSpace;
    case EFBIG:
      return SysKind::TooLarge;
    case EROFS:
      return SysKind::ReadOnlyMedium;
    case EIO:
    case ENXIO:
    case ENODEV:
#ifdef ENOMEDIUM
    case ENOMEDIUM:
#endif
      return SysKind::DeviceIO;
    default:
      return SysKind::Other;
  }
}

Error errnoError(std::string_view op, std::string_view name, int e) {
  return strovo::SystemFailure(op, name, std::strerror(e), kindOf(e));
}

// What a step that a write plan stopped looks like to the caller.
Error cutError(std::string_view op, std::string_view name, WritePlan& plan, WritePlan::Step step) {
  return errnoError(op, name, plan.FailureOf(step) == WritePlan::Failure::NoSpace ? ENOSPC : EIO);
}

}  // namespace

Error SystemError(std::string_view op, const fs::path& path) {
  int e = errno;
  return errnoError(op, path.string(), e);
}

Error SystemError(std::string_view op, const fs::path& path, const std::error_code& ec) {
  return strovo::SystemFailure(op, path.string(), ec.message(), kindOf(ec.value()));
}

bool CanWrite(const fs::path& path) {
  if (::access(path.c_str(), W_OK) == 0) return true;
  if (errno != ENOENT) return false;
  fs::path dir = path.parent_path();
  return ::access(dir.empty() ? "." : dir.c_str(), W_OK) == 0;
}

File::File(std::intptr_t h, bool writable, const fs::path& path) : h_(h), writable_(writable), name_(path.string()) {}

Error File::lastError(std::string_view op) const { return errnoError(op, name_, errno); }

bool File::is_open() const { return h_ >= 0; }

Result<File> File::OpenReadWriteOrRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = EISDIR;
      return SystemError("open", path);
    }
    return File(fd, true, path);
  }
  return OpenRead(path);
}

Result<File> File::OpenRead(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path);
  return File(fd, false, path);
}

Result<File> File::Create(const fs::path& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return SystemError("create", path);
  return File(fd, true, path);
}

namespace {

// Whether name in the folder d is a symbolic link (looked at without
// following it).
bool IsLinkAt(int d, const char* name) {
  struct stat st;
  return ::fstatat(d, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// The folders FilesBelow keeps open: dir, then the chain below it that the
// last file's path went through, each with the identity it had when opened.
struct FilesBelow::Kept {
  struct Folder {
    std::string name;
    int fd;
    dev_t dev;
    ino_t ino;
  };
  int root = -1;
  std::vector<Folder> chain;

  ~Kept() {
    dropFrom(0);
    if (root >= 0) ::close(root);
  }
  void dropFrom(std::size_t i) {
    for (std::size_t j = i; j < chain.size(); ++j) ::close(chain[j].fd);
    chain.resize(std::min(i, chain.size()));
  }
  int parentOf(std::size_t i) const { return i == 0 ? root : chain[i - 1].fd; }
  Result<int> walk(const fs::path& dir, std::span<const std::string> elements, bool make, std::string_view op);
};

namespace {

fs::path shownPath(const fs::path& dir, std::span<const std::string> elements, std::size_t count) {
  fs::path p = dir;
  for (std::size_t i = 0; i < count; ++i) p /= elements[i];
  return p;
}

Error errorAt(std::string_view op, const fs::path& shown, int e) {
  errno = e;
  return SystemError(op, shown);
}

}  // namespace

// Opens the folders of elements (all but the last) below root, reusing
// those of the chain whose names still lead to them, and making missing
// ones when make is set (op names the step in messages). Returns the last
// folder's fd, which stays owned here.
Result<int> FilesBelow::Kept::walk(const fs::path& dir, std::span<const std::string> elements, bool make,
                                   std::string_view op) {
  Kept& k = *this;
  const std::size_t n = elements.size() - 1;
  std::size_t keep = 0;
  while (keep < n && keep < k.chain.size() && k.chain[keep].name == elements[keep]) {
    struct stat st;
    const auto& f = k.chain[keep];
    if (::fstatat(k.parentOf(keep), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != f.dev || st.st_ino != f.ino)
      break;
    ++keep;
  }
  k.dropFrom(keep);
  for (std::size_t i = keep; i < n; ++i) {
    const int parent = k.parentOf(i);
    const char* e = elements[i].c_str();
    bool made = false;
    int next = ::openat(parent, e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      made = ::mkdirat(parent, e, 0700) == 0;
      if (!made && errno != EEXIST) {
        int err = errno;
        return errorAt(op, shownPath(dir, elements, i + 1), err);
      }
      next = ::openat(parent, e, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int err = errno;
      if (IsLinkAt(parent, e)) return Error(ErrLinkInPath);
      return errorAt(op, shownPath(dir, elements, i + 1), err);
    }
    // The creation mask may have taken bits away; a new folder is the
    // owner's alone either way.
    if (made) (void)::fchmod(next, 0700);
    struct stat st;
    if (::fstat(next, &st) != 0) {
      int err = errno;
      ::close(next);
      return errorAt(op, shownPath(dir, elements, i + 1), err);
    }
    k.chain.push_back({elements[i], next, st.st_dev, st.st_ino});
  }
  return k.parentOf(n);
}

FilesBelow::FilesBelow(fs::path dir) : dir_(std::move(dir)), kept_(std::make_unique<Kept>()) {}
FilesBelow::~FilesBelow() = default;

Result<File> FilesBelow::Open(std::span<const std::string> elements, unsigned mode, FileInfo* info) {
  if (elements.empty()) return Error("open: no file name");
  Kept& k = *kept_;
  if (k.root < 0) {
    k.root = ::open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (k.root < 0) return SystemError("open", dir_);
  }
  auto d = k.walk(dir_, elements, true, "mkdir");
  if (!d) return d.error();
  const char* last = elements.back().c_str();
  fs::path shown = shownPath(dir_, elements, elements.size());
  // Most files of an unpack are new. One that this open makes is a regular,
  // empty file of its own and needs no further look; anything else (a file
  // there already, a link, a failure) is opened and looked at as before.
  int fd = ::openat(*d, last, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd >= 0) {
    if (info) *info = {FileID{}, 0, true};
    return File(fd, true, shown);
  }
  fd = ::openat(*d, last, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP && IsLinkAt(*d, last)) return Error(ErrLinkInPath);
    return errorAt("open", shown, err);
  }
  File f(fd, true, shown);
  struct stat st;
  if (::fstat(fd, &st) != 0) return f.lastError("open");
  if (!S_ISREG(st.st_mode)) {
    // A pipe or a device there would take the bytes somewhere else.
    return errorAt("open", shown, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  if (info) *info = {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
                     static_cast<std::int64_t>(st.st_size), false};
  return f;
}

Status FilesBelow::Remove(std::span<const std::string> elements) {
  if (elements.empty()) return Error("remove: no file name");
  Kept& k = *kept_;
  if (k.root < 0) {
    k.root = ::open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (k.root < 0) return SystemError("remove", dir_);
  }
  auto d = k.walk(dir_, elements, false, "remove");
  if (!d) return d.error();
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(*d, elements.back().c_str(), 0) != 0) {
    int err = errno;
    return errorAt("remove", shownPath(dir_, elements, elements.size()), err);
  }
  return Status::Ok();
}

Result<File> File::OpenBelow(const fs::path& dir, std::span<const std::string> elements, unsigned mode) {
  return FilesBelow(dir).Open(elements, mode);
}

Status RemoveBelow(const fs::path& dir, std::span<const std::string> elements) {
  return FilesBelow(dir).Remove(elements);
}

Result<std::size_t> File::ReadAt(std::int64_t off, std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("read: negative offset");
  if (WritePlan* plan = CurrentWritePlan(); plan && plan->ReadFails(off, len))
    return errnoError("read", name_, EIO);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(static_cast<int>(h_), buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError("read");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::size_t> File::ReadSome(std::int64_t off, std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("read: negative offset");
  if (WritePlan* plan = CurrentWritePlan(); plan && plan->ReadFails(off, len))
    return errnoError("read", name_, EIO);
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(h_), buf, len, static_cast<off_t>(off));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return lastError("read");
  }
}

Status File::WriteAt(std::int64_t off, const std::uint8_t* buf, std::size_t len) {
  if (off < 0) return Error("write: negative offset");
  if (WritePlan* plan = CurrentWritePlan()) {
    std::size_t allowed = plan->Write(off, buf, len);
    if (allowed < len) {
      if (allowed > 0) (void)::pwrite(static_cast<int>(h_), buf, allowed, static_cast<off_t>(off));
      return cutError("write", name_, *plan, WritePlan::Step::Write);
    }
  }
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(static_cast<int>(h_), buf + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError("write");
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::Ok();
}

Result<std::size_t> File::CopyWithin(std::int64_t from, std::int64_t to, std::size_t len, std::uint8_t* scratch) {
  if (from < 0 || to < 0) return Error("copy: negative offset");
#if defined(__linux__)
  if (!CurrentWritePlan()) {
    std::size_t done = 0;
    while (done < len) {
      loff_t in = from + static_cast<loff_t>(done), out = to + static_cast<loff_t>(done);
      ssize_t n = ::copy_file_range(static_cast<int>(h_), &in, static_cast<int>(h_), &out, len - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A file system (or kernel) that cannot copy inside a file: the
        // bytes go through the buffer.
        if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
        return lastError("copy");
      }
      if (n == 0) return done;
      done += static_cast<std::size_t>(n);
    }
    if (done == len) return done;
  }
#endif
  auto got = ReadAt(from, scratch, len);
  if (!got) return got.error();
  if (Status st = WriteAt(to, scratch, *got); !st) return st.error();
  return *got;
}

Result<std::int64_t> File::Size() {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return lastError("stat");
  return static_cast<std::int64_t>(st.st_size);
}

Result<FileID> File::ID() {
  struct stat st;
  if (::fstat(static_cast<int>(h_), &st) != 0) return lastError("stat");
  return FileID{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Status File::Truncate(std::int64_t len) {
  if (WritePlan* plan = CurrentWritePlan(); plan && !plan->Allow(WritePlan::Step::Truncate))
    return cutError("truncate", name_, *plan, WritePlan::Step::Truncate);
  if (::ftruncate(static_cast<int>(h_), static_cast<off_t>(len)) != 0) return lastError("truncate");
  return Status::Ok();
}

Status File::Sync() {
  if (WritePlan* plan = CurrentWritePlan(); plan && !plan->Allow(WritePlan::Step::Sync))
    return cutError("sync", name_, *plan, WritePlan::Step::Sync);
  if (::fsync(static_cast<int>(h_)) != 0) return lastError("sync");
  return Status::Ok();
}

Result<File> File::Duplicate() const {
  int fd = ::fcntl(static_cast<int>(h_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return lastError("open");
  File d;
  d.h_ = fd;
  d.writable_ = writable_;
  d.name_ = name_;
  return d;
}

Result<bool> File::TryClaim() {
  // flock: whole file, advisory (reads and writes of others go on), bound to
  // this open file description, so two handles of one process exclude each
  // other too, and granted on a handle opened for reading only.
  for (;;) {
    if (::flock(static_cast<int>(h_), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return true;
    return lastError("lock");
  }
}

Status RenameOver(const fs::path& from, const fs::path& to, File*) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError("rename", to);
  fs::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", dir);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename itself is done.
  if (rc != 0 && e != EINVAL && e != EROFS) {
    errno = e;
    return SystemError("sync", dir);
  }
  return Status::Ok();
}

void File::StartWriteback(std::int64_t off, std::int64_t len) {
#if defined(__linux__)
  if (h_ >= 0 && len > 0) (void)::sync_file_range(static_cast<int>(h_), off, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)off;
  (void)len;
#endif
}

Status File::Close() {
  if (h_ < 0) return Status::Ok();
  int fd = static_cast<int>(h_);
  h_ = -1;
  if (::close(fd) != 0) return lastError("close");
  return Status::Ok();
}

Folder::Folder(Folder&& o) noexcept : dir_(std::move(o.dir_)), handle_(o.handle_) { o.handle_ = nullptr; }
Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    if (handle_) ::closedir(static_cast<DIR*>(handle_));
    dir_ = std::move(o.dir_);
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}
Folder::~Folder() {
  if (handle_) ::closedir(static_cast<DIR*>(handle_));
}

Result<Folder> Folder::Open(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SystemError("open", dir);
  Folder f(dir);
  f.handle_ = d;
  return f;
}

Result<std::vector<FolderEntry>> Folder::List() {
  // readdir's own type where the file system gives one: a tree of many
  // small files is listed without a stat per entry.
  DIR* d = static_cast<DIR*>(handle_);
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return SystemError("readdir", dir_);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    fs::file_type type;
    switch (e->d_type) {
      case DT_REG: type = fs::file_type::regular; break;
      case DT_DIR: type = fs::file_type::directory; break;
      case DT_LNK: type = fs::file_type::symlink; break;
      case DT_FIFO: type = fs::file_type::fifo; break;
      case DT_SOCK: type = fs::file_type::socket; break;
      case DT_CHR: type = fs::file_type::character; break;
      case DT_BLK: type = fs::file_type::block; break;
      default: {
        std::error_code ec;
        type = fs::symlink_status(dir_ / name, ec).type();
        if (ec) return SystemError("stat", dir_ / name, ec);
      }
    }
    out.push_back({fs::path(name), type});
  }
  return out;
}

FoundFile Folder::Look(const fs::path& name, const fs::path&) {
  FoundFile found;
  struct stat st;
  if (::fstatat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), &st, 0) != 0) {
    // What std::filesystem::status says for the path.
    if (errno == ENOENT || errno == ENOTDIR) found.type = fs::file_type::not_found;
    return found;
  }
  found.type = S_ISREG(st.st_mode)    ? fs::file_type::regular
               : S_ISDIR(st.st_mode)  ? fs::file_type::directory
               : S_ISFIFO(st.st_mode) ? fs::file_type::fifo
               : S_ISSOCK(st.st_mode) ? fs::file_type::socket
               : S_ISCHR(st.st_mode)  ? fs::file_type::character
               : S_ISBLK(st.st_mode)  ? fs::file_type::block
                                      : fs::file_type::unknown;
  // As std::filesystem::file_size, which tells only a regular file's.
  if (S_ISREG(st.st_mode)) found.size = static_cast<std::int64_t>(st.st_size);
  found.id = FileID{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return found;
}

Result<File> Folder::OpenRead(const fs::path& name, const fs::path& path) {
  // O_NONBLOCK: a file replaced by a named pipe since it was looked at
  // opens at once instead of waiting for a writer that may never come. It
  // stays set: reads of regular files never heed it, and a pipe's
  // positioned read fails anyway.
  int fd = ::openat(::dirfd(static_cast<DIR*>(handle_)), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path);
  return File(fd, false, path);
}

Result<std::vector<FolderEntry>> ListFolder(const fs::path& dir) {
  auto f = Folder::Open(dir);
  if (!f) return f.error();
  return f->List();
}

MediumRoom RoomOn(const fs::path& path) {
  MediumRoom room;
  // The nearest of path and its folders that exists.
  fs::path at = path;
  while (PathType(at) == fs::file_type::not_found) {
    fs::path up = at.parent_path();
    if (up.empty() || up == at) {
      at = ".";
      break;
    }
    at = up;
  }
  struct statvfs sv;
  if (::statvfs(at.c_str(), &sv) == 0)
    room.free = static_cast<std::int64_t>(sv.f_bavail) * static_cast<std::int64_t>(sv.f_frsize);
#ifdef __linux__
  // vfat (FAT12/16/32): no file reaches 4 GiB.
  constexpr long kMsdosMagic = 0x4d44;
  struct statfs sf;
  if (::statfs(at.c_str(), &sf) == 0 && static_cast<long>(sf.f_type) == kMsdosMagic) {
    room.maxFile = kFat32MaxFile;
    room.fileSystem = "FAT32";
  }
#endif
  return room;
}

fs::file_type PathType(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type();
}

Result<bool> CreateFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directory(dir, ec)) return true;
  if (!ec) return false;
  if (fs::is_directory(dir)) return false;
  return Error("mkdir " + dir.string() + ": " + ec.message());
}

}  // namespace platform
