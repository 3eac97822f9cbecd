// Requests to a running strovo-unlock as the page sends them: raw HTTP over
// a connection of their own, with the token and the page's origin. POSIX only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace trials {

inline bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends one POST and reads the answer until the connection closes; gives
// the answer (empty when the connection broke first).
inline std::string post(int port, const std::string& token, const std::string& path, const std::string& contentType,
                        const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                       "\r\nX-TK-Token: " + token + "\r\nContent-Type: " + contentType +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (sendAll(fd, head) && sendAll(fd, body)) {
      char buf[4096];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

// One file upload, sent as a browser's form does.
struct Upload {
  std::string name, data, boundary = "----strovo-trial-7f3a9c";

  std::string body() const {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
  }

  std::string send(int port, const std::string& token, const std::string& body) const {
    return post(port, token, "/api/upload", "multipart/form-data; boundary=" + boundary, body);
  }
};

}  // namespace trials
