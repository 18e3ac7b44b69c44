// A TCP listener on 127.0.0.1 that speaks no protocol: it records what a
// client sends (to see whether a gateway's first bytes are TLS), or, full,
// takes no connection at all (the kernel drops further connection attempts
// without an answer, as a broker address behind a dropping firewall does).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::gatewaytest {

class RawListener {
 public:
  // `backlog` 0 and Fill(): a listener whose queue is full.
  explicit RawListener(int backlog = 8) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      port_ = -1;
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~RawListener() {
    for (const int fd : clients_) close(fd);
    if (fd_ >= 0) close(fd_);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const noexcept { return port_; }

  // A connection from 127.0.0.1 that has not completed within `within`
  // (the SYN went unanswered); false when it connected or failed.
  bool ConnectHangs(std::chrono::milliseconds within) {
    const int fd = Connect();
    pollfd p{fd, POLLOUT, 0};
    const bool hangs = fd >= 0 && poll(&p, 1, static_cast<int>(within.count())) == 0;
    return hangs;
  }

  // Fills the accept queue with connections nobody accepts, until a further
  // one hangs; false when it does not come to that.
  bool Fill() {
    for (int i = 0; i < 16; ++i) {
      if (ConnectHangs(std::chrono::milliseconds(300))) return true;
    }
    return false;
  }

  // The first connection within `within` and what it sent within `read_for`
  // (at most `limit` bytes); `connected` false when none came.
  struct Heard {
    bool connected = false;
    std::string bytes;
  };
  Heard Listen(std::chrono::milliseconds within, std::chrono::milliseconds read_for, std::size_t limit = 4096) {
    Heard heard;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(within.count())) != 1) return heard;
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return heard;
    clients_.push_back(client);
    heard.connected = true;
    const auto deadline = std::chrono::steady_clock::now() + read_for;
    while (heard.bytes.size() < limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd c{client, POLLIN, 0};
      if (left.count() <= 0 || poll(&c, 1, static_cast<int>(left.count())) != 1) break;
      char buffer[1024];
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      heard.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return heard;
  }

 private:
  int Connect() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    clients_.push_back(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }

  int fd_ = -1;
  int port_ = -1;
  std::vector<int> clients_;
};

}  // namespace korvane::gatewaytest
