// The HTTP server of the unlock program: the library's request handling on
// connections that this class runs itself, with limits that hold against a
// flood from another program on the same machine:
// - a request's whole header (request line and header lines) must arrive
//   within headerTime, in at most headerBytes and headerLines lines;
//   otherwise the connection is closed;
// - at most maxConnections connections are served at once. One more takes
//   the place of the oldest connection that is waiting for a header (idle
//   between requests, or still sending one); when every connection is busy
//   with a request, the new one is closed at once.
// A handler can have its connection closed right after its answer, without
// the rest of the request being read (CloseAfterAnswer).
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

#include "common/thread_annotations.h"
#include "unlock/http.h"

namespace unlock {

struct HttpLimits {
  std::chrono::milliseconds headerTime = std::chrono::seconds(10);
  std::size_t headerBytes = 64 * 1024;  // a few cookies of several KiB fit
  std::size_t headerLines = 100;
  std::size_t maxConnections = 64;
  // How long an idle connection is kept for its next request.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(5);
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits = {}) : limits_(limits) {}

  // For the request handled on the calling thread: its header is complete,
  // so the header limits end and the body is read with the ordinary
  // per-read limit.
  static void HeaderDone();
  // For the request handled on the calling thread: its connection is
  // closed once the answer is written; the rest of the request is not read.
  static void CloseAfterAnswer();

  // The number of connections served now.
  std::size_t Connections();

 private:
  struct Conn;
  bool process_and_close_socket(socket_t sock) override;
  // Registers c, making room if needed; false when there is none.
  bool admit(Conn& c);
  void leave(Conn& c);

  const HttpLimits limits_;
  strovo::Mutex m_;  // also guards each Conn's evicted flag
  std::list<Conn*> conns_ GUARDED_BY(m_);  // oldest first
};

}  // namespace unlock
