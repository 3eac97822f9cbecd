#include "unlock/connection.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

namespace unlock {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Milliseconds until t, 0 when it has passed.
int MsUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<milliseconds>(t - Clock::now()).count();
  return d <= 0 ? 0 : static_cast<int>(std::min<long long>(d, INT_MAX));
}

bool WaitReadable(socket_t sock, int ms) { return httplib::detail::select_read(sock, ms / 1000, (ms % 1000) * 1000) > 0; }

// The connection's bytes as the library reads them. While a header is
// read, every read is held to the header's deadline and its bytes and
// lines are counted; past the header, each read may take the ordinary
// per-read time. Bytes read ahead stay for the next request on the
// connection.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(socket_t sock, const HttpLimits& l, int readMs, time_t writeSec, time_t writeUsec)
      : sock_(sock), l_(l), readMs_(readMs), writeSec_(writeSec), writeUsec_(writeUsec), buf_(CPPHTTPLIB_RECV_BUFSIZ) {}

  void BeginRequest() {
    header_ = true;
    deadline_ = Clock::now() + l_.headerTime;
    bytes_ = lines_ = 0;
    closeAfter_ = false;
  }
  void HeaderDone() { header_ = false; }
  void CloseAfter() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }
  bool failed() const { return failed_; }
  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || WaitReadable(sock_, header_ ? MsUntil(deadline_) : readMs_); }
  bool is_writable() const override {
    return httplib::detail::select_write(sock_, writeSec_, writeUsec_) > 0 && httplib::detail::is_socket_alive(sock_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (failed_) return -1;
    if (size == 0) return 0;
    if (buffered()) {
      std::size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return account(ptr, static_cast<ssize_t>(n));
    }
    int ms = header_ ? MsUntil(deadline_) : readMs_;
    if (!WaitReadable(sock_, ms)) {
      if (header_) failed_ = true;  // the whole header took too long
      return -1;
    }
    if (size >= buf_.size()) {
      return account(ptr, httplib::detail::read_socket(sock_, ptr, size, CPPHTTPLIB_RECV_FLAGS));
    }
    ssize_t n = httplib::detail::read_socket(sock_, buf_.data(), buf_.size(), CPPHTTPLIB_RECV_FLAGS);
    if (n <= 0) return n;
    len_ = static_cast<std::size_t>(n);
    off_ = std::min(size, len_);
    std::memcpy(ptr, buf_.data(), off_);
    return account(ptr, static_cast<ssize_t>(off_));
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, CPPHTTPLIB_SEND_FLAGS);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t account(const char* p, ssize_t n) {
    if (!header_ || n <= 0) return n;
    bytes_ += static_cast<std::size_t>(n);
    lines_ += static_cast<std::size_t>(std::count(p, p + n, '\n'));
    if (bytes_ > l_.headerBytes || lines_ > l_.headerLines) {
      failed_ = true;
      return -1;
    }
    return n;
  }

  const socket_t sock_;
  const HttpLimits& l_;
  const int readMs_;
  const time_t writeSec_, writeUsec_;
  std::vector<char> buf_;
  std::size_t off_ = 0, len_ = 0;
  bool header_ = true;
  Clock::time_point deadline_;
  std::size_t bytes_ = 0, lines_ = 0;
  bool failed_ = false;
  bool closeAfter_ = false;
};

// After an answer that leaves the rest of the request unread: the answer
// is sent, the sending side closed, and what the client still sends is
// read and dropped for a short while, so that closing does not reset the
// connection before the client has read the answer.
void Linger(socket_t sock) {
#ifdef _WIN32
  ::shutdown(sock, SD_SEND);
#else
  ::shutdown(sock, SHUT_WR);
#endif
  const auto until = Clock::now() + std::chrono::seconds(1);
  std::size_t total = 0;
  char buf[16384];
  while (total < (std::size_t{1} << 20)) {
    int ms = MsUntil(until);
    if (ms == 0 || !WaitReadable(sock, ms)) break;
    ssize_t n = httplib::detail::read_socket(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct HttpServer::Conn {
  socket_t sock;
  std::atomic<bool> waiting{true};  // idle or inside a header: may give way
  bool evicted = false;             // under m_
};

namespace {
thread_local ConnStream* tlStream = nullptr;
thread_local std::atomic<bool>* tlWaiting = nullptr;
}  // namespace

void HttpServer::HeaderDone() {
  if (tlStream) tlStream->HeaderDone();
  if (tlWaiting) tlWaiting->store(false);
}

void HttpServer::CloseAfterAnswer() {
  if (tlStream) tlStream->CloseAfter();
}

std::size_t HttpServer::Connections() {
  strovo::MutexLock lk(m_);
  return conns_.size();
}

bool HttpServer::admit(Conn& c) {
  strovo::MutexLock lk(m_);
  std::size_t live = 0;
  for (Conn* o : conns_) live += !o->evicted;
  if (live >= limits_.maxConnections) {
    auto it = std::find_if(conns_.begin(), conns_.end(), [](Conn* o) { return !o->evicted && o->waiting.load(); });
    if (it == conns_.end()) return false;
    (*it)->evicted = true;
    // Its thread wakes from its wait or read and ends the connection.
    httplib::detail::shutdown_socket((*it)->sock);
  }
  conns_.push_back(&c);
  return true;
}

void HttpServer::leave(Conn& c) {
  strovo::MutexLock lk(m_);
  conns_.remove(&c);
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  Conn c;
  c.sock = sock;
  if (!admit(c)) {
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return false;
  }
  const int readMs = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
  ConnStream strm(sock, limits_, readMs, write_timeout_sec_, write_timeout_usec_);
  tlStream = &strm;
  tlWaiting = &c.waiting;
  bool ret = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    c.waiting.store(true);
    if (!strm.buffered() && !WaitReadable(sock, static_cast<int>(limits_.keepAlive.count()))) break;
    {
      strovo::MutexLock lk(m_);
      if (c.evicted) break;
    }
    strm.BeginRequest();
    bool closed = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    if (!ret || closed || strm.failed() || strm.closeAfter()) break;
  }
  if (strm.closeAfter() && !strm.failed()) Linger(sock);
  tlStream = nullptr;
  tlWaiting = nullptr;
  leave(c);
  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return ret;
}

}  // namespace unlock
