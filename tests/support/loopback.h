// A scripted TCP server on 127.0.0.1 for the network line tests: it listens
// on a free port and runs its script on every connection it accepts, one at
// a time, on its own thread. The script gets the connection and a flag that
// says the test is over; every script loop ends on it or on its own bound.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvane::nettest {

class TcpPeer {
 public:
  using Script = std::function<void(int connection, const std::atomic<bool>& over)>;

  // Listens on `port` of 127.0.0.1 (0: a free one); `backlog` as listen() has it.
  explicit TcpPeer(Script script, std::uint16_t port = 0, int backlog = 4) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, backlog) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t size = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (script_) thread_ = std::thread([this] { Run(); });
  }
  ~TcpPeer() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }

 private:
  void Run() {
    while (!over_) {
      pollfd ready{listen_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int connection = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      script_(connection, over_);
      ::close(connection);
    }
  }

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> over_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads what the client sent within `ms` (nothing when it sent nothing).
inline std::string ReceiveFor(int connection, int ms) {
  pollfd ready{connection, POLLIN, 0};
  if (::poll(&ready, 1, ms) <= 0) return {};
  char buffer[4096];
  const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

inline bool SendAll(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace korvane::nettest
