// The floor under the unlock program's transfers: the same HTTP library,
// built with the same settings, moving a file over 127.0.0.1 with no
// container and no encryption. bench/whole.sh times curl against it next to
// the transfers through strovo-unlock.
//
//   bench_plain_http FILE OUT
//
// GET /file answers with FILE, read in pieces of 1 MiB (as downloads are).
// POST /upload takes a multipart/form-data body with one file part, writes
// that part's bytes to OUT as they arrive and flushes OUT to the medium
// before it answers (as an upload does). The program prints "port N" once
// it listens and serves until it is ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "unlock/http.h"

namespace {

constexpr std::size_t kPiece = 1 << 20;
constexpr char kTypeHeader[] = "X-Plain-Content-Type";

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the body of a multipart upload with one file part to fd: the
// part's headers are skipped, and the closing delimiter (CRLF, "--",
// boundary, "--", CRLF) is held back until the body ends.
class PartWriter {
 public:
  PartWriter(int fd, std::size_t tail) : fd_(fd), tail_(tail) {}

  bool Feed(const char* p, std::size_t n) {
    if (!inBody_) {
      head_.append(p, n);
      auto end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return head_.size() < 65536;
      inBody_ = true;
      std::string rest = head_.substr(end + 4);
      head_.clear();
      return take(rest.data(), rest.size());
    }
    return take(p, n);
  }
  // Whether the body ended with the closing delimiter.
  bool Finish() const { return inBody_ && held_.size() == tail_; }

 private:
  // Everything but the last tail_ bytes seen goes to the file.
  bool take(const char* p, std::size_t n) {
    if (n >= tail_) {
      if (!WriteAll(fd_, held_.data(), held_.size())) return false;
      held_.clear();
      if (!WriteAll(fd_, p, n - tail_)) return false;
      held_.assign(p + n - tail_, tail_);
      return true;
    }
    held_.append(p, n);
    if (held_.size() > tail_) {
      std::size_t out = held_.size() - tail_;
      if (!WriteAll(fd_, held_.data(), out)) return false;
      held_.erase(0, out);
    }
    return true;
  }

  const int fd_;
  const std::size_t tail_;
  bool inBody_ = false;
  std::string head_;
  std::string held_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_plain_http FILE OUT\n");
    return 2;
  }
  const std::string file = argv[1], out = argv[2];
  httplib::Server svr;

  svr.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    int fd = ::open(file.c_str(), O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      return;
    }
    auto buf = std::make_shared<std::vector<char>>(kPiece);
    res.set_content_provider(
        static_cast<std::size_t>(st.st_size), "application/octet-stream",
        [fd, buf](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
          ssize_t n = ::pread(fd, buf->data(), std::min(want, buf->size()), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf->data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });

  // The library would parse a multipart body itself (and hand a plain
  // reader nothing); the type is moved out of its sight, as the unlock
  // program does.
  svr.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(creq);
    auto ct = req.headers.find("Content-Type");
    if (ct != req.headers.end()) {
      std::string type = ct->second;
      req.headers.erase(ct);
      req.headers.emplace(kTypeHeader, type);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/upload", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) {
    std::string type = req.get_header_value(kTypeHeader);
    auto at = type.find("boundary=");
    if (at == std::string::npos) {
      res.status = 400;
      return;
    }
    std::string boundary = type.substr(at + 9);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
      res.status = 500;
      return;
    }
    PartWriter w(fd, boundary.size() + 8);
    bool ok = body([&](const char* p, std::size_t n) { return w.Feed(p, n); });
    ok = ok && w.Finish() && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    res.set_content(ok ? "{\"ok\":true}" : "{\"ok\":false}", "application/json");
    res.status = ok ? 200 : 500;
  });

  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "bench_plain_http: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}
