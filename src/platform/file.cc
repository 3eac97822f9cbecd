// What a File does alike on every system; the system calls are in
// posix/file_posix.cc and windows/file_windows.cc.
#include <utility>

#include "platform/file.h"

namespace platform {

File::File(File&& o) noexcept : h_(o.h_), writable_(o.writable_), name_(std::move(o.name_)) { o.h_ = -1; }
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    h_ = o.h_;
    writable_ = o.writable_;
    name_ = std::move(o.name_);
    o.h_ = -1;
  }
  return *this;
}
File::~File() { (void)Close(); }

}  // namespace platform
