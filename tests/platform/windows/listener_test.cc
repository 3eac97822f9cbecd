// The listener's socket options: once the unlock program listens on a
// port of 127.0.0.1, no other program may bind that port too (it would
// receive the page's requests with the token and the password).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/system.h"

namespace {

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Winsock() { WSACleanup(); }
};

SOCKET Bound(std::uint16_t port, void (*options)(SOCKET)) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  options(s);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

std::uint16_t PortOf(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void Ours(SOCKET s) { platform::ListenerSocketOptions(static_cast<std::uintptr_t>(s)); }
void Reuse(SOCKET s) {
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
}
void Plain(SOCKET) {}

TEST(Listener, NoSecondProgramCanBindTheUnlockPort) {
  Winsock ws;
  SOCKET first = Bound(0, Ours);
  ASSERT_NE(first, INVALID_SOCKET) << WSAGetLastError();
  ASSERT_EQ(listen(first, 8), 0);
  // The exclusive option is set (setting SO_REUSEADDR before it would
  // have made it fail).
  BOOL exclusive = FALSE;
  int len = sizeof exclusive;
  ASSERT_EQ(getsockopt(first, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &len), 0);
  EXPECT_TRUE(exclusive);
  BOOL reuse = TRUE;
  len = sizeof reuse;
  ASSERT_EQ(getsockopt(first, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&reuse), &len), 0);
  EXPECT_FALSE(reuse);

  const std::uint16_t port = PortOf(first);
  for (auto options : {Reuse, Plain, Ours}) {
    SOCKET second = Bound(port, options);
    EXPECT_EQ(second, INVALID_SOCKET) << "a second socket bound 127.0.0.1:" << port;
    if (second != INVALID_SOCKET) closesocket(second);
  }
  closesocket(first);
}

}  // namespace
