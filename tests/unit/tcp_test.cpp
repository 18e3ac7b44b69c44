// SPDX-License-Identifier: MIT
// The servers' TCP helpers: a listener on the address written and no other,
// the port it got, the reasons it gives, and a send that gives up on a peer
// that stopped reading instead of holding its thread.
#include "os/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

// A connection to `host`:`port`, or -1 (errno says why).
int Connect(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

// A listener, a client and the accepted end of its connection; closed at the end.
struct Connection {
  tcp::TcpListener listener = *tcp::ListenTcp("127.0.0.1", 0);
  int client = Connect("127.0.0.1", listener.port);
  int server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ~Connection() {
    for (const int fd : {server, client, listener.fd})
      if (fd >= 0) ::close(fd);
  }
};

TEST(ListenTcp, TakesAFreePortAndSaysWhyItCannot) {
  std::string why;
  const auto first = tcp::ListenTcp("127.0.0.1", 0, {}, &why);
  ASSERT_TRUE(first) << why;
  EXPECT_NE(first->port, 0);
  const int client = Connect("127.0.0.1", first->port);
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);

  EXPECT_FALSE(tcp::ListenTcp("127.0.0.1", first->port, {}, &why));
  EXPECT_EQ(why, "Address already in use");
  why.clear();
  EXPECT_FALSE(tcp::ListenTcp("no-such-host.invalid", 0, {}, &why));
  EXPECT_FALSE(why.empty());
  ::close(first->fd);
}

// 127.0.0.2 is this machine too: a listener on 127.0.0.1 must not answer it,
// one on every address (no host) must.
TEST(ListenTcp, AHostIsTheOnlyAddressListenedOn) {
  const auto one = tcp::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(one);
  EXPECT_LT(Connect("127.0.0.2", one->port), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(one->fd);

  const auto every = tcp::ListenTcp("", 0);
  ASSERT_TRUE(every);
  const int client = Connect("127.0.0.2", every->port);
  EXPECT_GE(client, 0) << std::strerror(errno);
  if (client >= 0) ::close(client);
  ::close(every->fd);
}

TEST(ListenTcp, ANonBlockingListenerReturnsAtOnceWhenNobodyWaits) {
  const auto listener = tcp::ListenTcp("127.0.0.1", 0, {.non_blocking = true});
  ASSERT_TRUE(listener);
  EXPECT_LT(::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener->fd);
}

TEST(SendAll, DeliversEverythingToAReader) {
  Connection c;
  ASSERT_GE(c.server, 0);
  EXPECT_TRUE(tcp::SendAll(c.server, "#1A3$", 1000));
  char buffer[16] = {};
  EXPECT_EQ(::recv(c.client, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "#1A3$");
}

// A peer that never reads fills both buffers: the send says so within about
// its stall, rather than blocking its thread for good.
TEST(SendAll, GivesUpOnAPeerThatStopsReadingAndOnOneThatLeft) {
  Connection c;
  ASSERT_GE(c.server, 0);
  const std::string lots(64 << 20, 'U');
  const auto start = std::chrono::steady_clock::now();
  int error = -1;
  EXPECT_FALSE(tcp::SendAll(c.server, lots, 200, &error));
  EXPECT_EQ(error, 0);  // a stall, not an error
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  ::close(c.client);
  c.client = -1;
  // No SIGPIPE: this test goes on to its end.
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !tcp::SendAll(c.server, "#1A3$", 200, &error);
  EXPECT_TRUE(failed);
}

}  // namespace
