// A hostile neighbour on the same machine: foreign Host names, framing,
// refused requests with bodies, header floods, slow headers, and long
// transfers against the idle limit.
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "helpers.h"

namespace unlocktest {
namespace {

using namespace std::chrono_literals;
using Clock = unlock::Clock;

// A plain TCP connection for requests no HTTP client would send.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // false once the server has closed the connection.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives within the time; stops early at the end of the connection
  // (closed() then tells).
  std::string Read(std::chrono::milliseconds within) {
    std::string got;
    auto until = Clock::now() + within;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  long v = 0;
  std::string rest;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    std::getline(in, rest);
  }
  return -1;
}

class ConnectionTest : public ServerTest {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string request(const std::string& method, const std::string& path, const std::string& headers) const {
    return method + " " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n" + headers + "\r\n";
  }
};

TEST_F(ConnectionTest, ForeignHostNamesAreRefusedFirst) {
  Make({{"a.txt", "a"}});
  Start();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},       {"localhost:" + port, 200}, {"LocalHost:" + port, 200},
      {"attacker.example", 403},        {"attacker.example:" + port, 403},
      {"127.0.0.1", 403},               {"127.0.0.1:1" + port, 403}, {"localhost.:" + port, 403},
      {"127.0.0.2:" + port, 403},       {"x.localhost:" + port, 403},
  };
  for (const auto& c : cases) {
    for (const char* route : {"/api/info", "/", "/logo.png", "/api/files"}) {
      auto r = Send("GET", route, {{"Host", c.host}, {"X-TK-Token", kToken}});
      ASSERT_TRUE(r) << c.host;
      if (c.status == 403) {
        EXPECT_EQ(r->status, 403) << c.host << " " << route;
        EXPECT_EQ(r->body, "bad host\n");
      } else {
        EXPECT_NE(r->status, 403) << c.host << " " << route;
      }
    }
  }
  // A request without any Host, and a right token behind a foreign name:
  // refused before the guard, no attempt counted.
  Raw raw(port_);
  ASSERT_TRUE(raw.ok());
  raw.Send("GET /api/info HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(raw.Read(2s).starts_with("HTTP/1.1 403")) << "no Host";
  auto r = Send("POST", "/api/unlock", {{"Host", "rebound.example:" + port}, {"X-TK-Token", kToken}}, "{\"secret\":\"x\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(Tries(), 0u);
}

TEST_F(ConnectionTest, PageCannotBeFramed) {
  Make();
  Start();
  auto r = Send("GET", "/", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
}

// The guard answers before any of the body is read, and the connection ends.
TEST_F(ConnectionTest, RefusedRequestsWithBodiesAreAnsweredAtOnce) {
  Make();
  Start();
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"X-TK-Token: " + std::string(64, 'f') + "\r\n", 401},
      {"", 401},
      {"X-TK-Token: " + kToken + "\r\nOrigin: http://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    for (const char* te : {"Content-Length: 100000000\r\n", "Transfer-Encoding: chunked\r\n"}) {
      Raw raw(port_);
      ASSERT_TRUE(raw.ok());
      auto t0 = Clock::now();
      raw.Send(request("POST", "/api/upload", c.headers + te + "Content-Type: multipart/form-data; boundary=x\r\n"));
      raw.Send(std::string(1000, 'b'));
      std::string got = raw.Read(5s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
      EXPECT_TRUE(raw.closed());
      EXPECT_LT(Clock::now() - t0, 3s);
    }
  }
  // An unlock attempt with a wrong token and a body: no attempt counted.
  Raw raw(port_);
  raw.Send(request("POST", "/api/unlock", "X-TK-Token: falsch\r\nContent-Length: 5000\r\n") + "{\"secret\":");
  EXPECT_TRUE(raw.Read(5s).starts_with("HTTP/1.1 401"));
  EXPECT_EQ(Tries(), 0u);
}

// A GET with a body would be read whole into memory: it is answered
// without it and its connection closed.
TEST_F(ConnectionTest, BodyOnAGetIsNotRead) {
  Make();
  Start();
  Raw raw(port_);
  raw.Send(request("GET", "/api/info", "Content-Length: 1000000000\r\n") + std::string(1000, 'x'));
  std::string got = raw.Read(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_NE(got.find("\"uuid\""), std::string::npos);
  EXPECT_TRUE(raw.closed());
}

TEST_F(ConnectionTest, HeaderFloodsEndTheirConnectionAndOthersGoOn) {
  Make();
  Start();
  const long rss0 = StatusKiB("VmRSS:");
  struct Flood {
    const char* name;
    std::string start, piece;
  };
  const Flood floods[] = {
      {"many lines", request("GET", "/", "").substr(0, request("GET", "/", "").size() - 2), "X-Fuellung: abcdefgh\r\n"},
      {"one endless line", request("GET", "/", "X-Lang: ").substr(0, request("GET", "/", "X-Lang: ").size() - 2),
       std::string(4096, 'l')},
      {"endless request line", "GET /", std::string(4096, 'p')},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.name);
    Raw raw(port_);
    ASSERT_TRUE(raw.ok());
    std::atomic<std::size_t> sent{0};
    std::thread flood([&] {
      if (!raw.Send(f.start)) return;
      // Until the server shuts the door, or 256 MiB.
      while (sent < (std::size_t{256} << 20) && raw.Send(f.piece)) sent += f.piece.size();
    });
    std::this_thread::sleep_for(100ms);
    auto t0 = Clock::now();
    auto r = Send("GET", "/api/info", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - t0, 1s);
    flood.join();
    // The server stopped reading after its header limit; what the socket
    // buffers took on top is all that went out.
    EXPECT_LT(sent.load(), std::size_t{64} << 20);
  }
  EXPECT_LT(StatusKiB("VmRSS:") - rss0, 64 * 1024) << "KiB more resident memory";
}

TEST_F(ConnectionTest, SlowHeadersAreCutAndDoNotHoldThePlace) {
  Make();
  limits_.headerTime = 1s;
  limits_.maxConnections = 16;
  Start();
  const long threads0 = StatusKiB("Threads:");
  // Three times as many slow senders as places, a byte every 200 ms.
  constexpr int kSlow = 48;
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->ok());
    slow.back()->Send("G");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread dribble([&] {
    std::string rest = "ET / HTTP/1.1\r\nX-Langsam: 1234567890123456789012345678901234567890\r\n";
    for (std::size_t i = 0; i < rest.size() && !stop; ++i) {
      for (auto& s : slow) {
        if (!s->closed() && !s->Send(std::string(1, rest[i]))) {
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::size_t most = 0;
  for (int round = 0; round < 5; ++round) {
    std::this_thread::sleep_for(300ms);
    auto t0 = Clock::now();
    auto r = Send("GET", "/api/info", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(Clock::now() - t0, 1s) << "round " << round;
    most = std::max(most, dynamic_cast<unlock::HttpServer&>(*http_).Connections());
    EXPECT_LT(StatusKiB("Threads:") - threads0, 2 * 16 + 8);
  }
  stop = true;
  dribble.join();
  // None of them ever got an answer: each was cut at its header's time
  // limit or gave way to a newer connection.
  for (auto& s : slow) {
    std::string got = s->Read(3s);
    if (s->closed()) ++cut;
    EXPECT_FALSE(got.starts_with("HTTP/1.1 200"));
  }
  EXPECT_EQ(cut.load(), kSlow);
  EXPECT_LE(most, 16u + 1u);
}

TEST_F(ConnectionTest, CookiesOfSeveralKiBStillPass) {
  Make();
  Start();
  httplib::Headers h = Tok();
  h.emplace("Cookie", "sitzung=" + std::string(7000, 'c'));
  for (int i = 0; i < 40; ++i) h.emplace("X-Kopf-" + std::to_string(i), std::string(200, 'k'));
  auto r = Send("POST", "/api/unlock", h, "{\"secret\":\"" + kPassword + "\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
}

// A transfer that keeps moving bytes is activity: the idle limit counts
// from its last byte, not from the start of its request.
TEST_F(ConnectionTest, LongSlowUploadOutlivesTheIdleLimit) {
  Make();
  Start({.idleLimit = 800ms, .tick = 50ms}, false);
  // Ended before the server goes, which the test stops itself below.
  std::optional<Watcher> w(std::in_place, *srv_);
  ASSERT_EQ(Unlock()->status, 200);
  const std::string b = "grenze";
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"lang.bin\"\r\n\r\n";
  const std::string tail = "\r\n--" + b + "--\r\n";
  constexpr std::size_t kPiece = 128 * 1024, kPieces = 12;  // 1.5 MiB at 640 KiB/s: 2.4 s
  std::string data;
  for (std::size_t i = 0; i < kPieces * kPiece; ++i) data.push_back(static_cast<char>('a' + i % 23));
  const std::string body = head + data + tail;
  auto c = Client();
  std::size_t pieces = 0;
  auto r = c.Post(
      "/api/upload", Tok(), body.size(),
      [&](std::size_t off, std::size_t len, httplib::DataSink& sink) {
        if (off >= head.size()) std::this_thread::sleep_for(200ms);
        ++pieces;
        std::size_t n = std::min(len, off < head.size() ? head.size() - off : kPiece);
        sink.write(body.data() + off, n);
        return true;
      },
      "multipart/form-data; boundary=" + b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(srv_->Done().Raised());
  EXPECT_GT(pieces, kPieces);
  // Once nothing moves, the limit ends the run.
  EXPECT_TRUE(srv_->Done().WaitFor(5s));
  w.reset();
  Stop();
  EXPECT_EQ(Contents(Container(), kPassword), (std::vector<std::pair<std::string, std::string>>{{"lang.bin", data}}));
}

TEST_F(ConnectionTest, LongSlowDownloadOutlivesTheIdleLimit) {
  std::string big(24 << 20, 'd');
  Made m = Make({{"gross.bin", big}});
  Start({.idleLimit = 2s, .tick = 50ms}, false);
  Watcher w(*srv_);
  ASSERT_EQ(Unlock()->status, 200);
  std::string got;
  auto c = Client();
  // A small receive buffer: the client's reading sets the pace, and at
  // most the server's send buffer (4 MiB here) lies between the last byte
  // the server hands over and the end of the download.
  c.set_socket_options([](socket_t s) {
    int size = 64 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  });
  auto t0 = Clock::now();
  auto r = c.Get(("/api/file/" + m.entries[0].ID).c_str(), Tok(), [&](const char* d, std::size_t n) {
    // About 8 MiB/s.
    if ((got.size() + n) / 65536 != got.size() / 65536) std::this_thread::sleep_for(8ms);
    got.append(d, n);
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GT(Clock::now() - t0, 2500ms);
  EXPECT_TRUE(got == big) << got.size() << " bytes";
  EXPECT_FALSE(srv_->Done().Raised());
}

}  // namespace
}  // namespace unlocktest
#endif  // _WIN32
