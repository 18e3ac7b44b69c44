// SPDX-License-Identifier: MIT
#include "loopback.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "os/tcp.h"

namespace korvane::testing {
namespace {

// A peer that takes nothing for this long has stopped reading.
constexpr int SendStallMs = 5000;

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Without a script no thread starts, and connections wait in the backlog for Listen to accept
// them. The thread starts last, when listen_ and port_ are set.
LoopbackServer::LoopbackServer(Script script, std::uint16_t port, int backlog) : script_(std::move(script)) {
  const auto listener = tcp::ListenTcp("127.0.0.1", port, {.backlog = backlog});
  if (!listener) throw std::runtime_error("cannot listen on 127.0.0.1");
  listen_ = listener->fd;
  port_ = listener->port;
  if (script_) thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag goes first, then the join, then the closes: Run must be done with listen_ before its
  // number can be reused. A script that ignores the flag holds up the join.
  over_ = true;
  if (thread_.joinable()) thread_.join();
  for (const int fd : clients_) ::close(fd);
  ::close(listen_);
}

// Serves one connection at a time on this thread; others wait in the backlog until the script
// returns. The script must leave the descriptor open, as Run closes it. The 50 ms poll bounds how
// long over_ goes unnoticed.
void LoopbackServer::Run() {
  while (!over_) {
    pollfd ready{listen_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int connection = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Counted before the script runs, so a test sees the connection while it is still being
    // served.
    ++connections_;
    script_(connection, over_);
    ::close(connection);
  }
}

LoopbackServer::Heard LoopbackServer::Listen(std::chrono::milliseconds within, std::chrono::milliseconds read_for,
                                             std::size_t limit) {
  Heard heard;
  pollfd p{listen_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return heard;
  const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return heard;
  // Kept open until the destructor, so the peer does not see a hang-up when Listen returns.
  clients_.push_back(client);
  heard.connected = true;
  // The reading time starts at the accept, whatever part of `within` was spent waiting.
  const auto deadline = std::chrono::steady_clock::now() + read_for;
  // The limit is tested between reads, so the result can exceed it: with a limit of 10, a first
  // read may still bring 1024 bytes.
  while (heard.bytes.size() < limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd c{client, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&c, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[1024];
    const ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    heard.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return heard;
}

// Starts a connection without blocking. The socket becomes ready when it is connected or refused,
// so only a poll that times out means the connect is still pending. The socket stays open to keep
// its place in the backlog.
bool LoopbackServer::ConnectHangs(std::chrono::milliseconds within) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  clients_.push_back(fd);
  const sockaddr_in address = Loopback(port_);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 0;
}

// Each connection that succeeds takes a place in the backlog, until one hangs because it is full.
// This works only while nothing accepts, so on a server without a script.
bool LoopbackServer::Fill() {
  for (int i = 0; i < 16; ++i) {
    if (ConnectHangs(std::chrono::milliseconds(300))) return true;
  }
  return false;
}

LoopbackServer::Script AnswerFrames(std::function<std::string(const std::string& frame)> reply) {
  return [reply = std::move(reply)](int connection, const std::atomic<bool>& over) {
    // Sends each answer at once rather than letting the kernel hold small writes back to join
    // them.
    int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Lives across reads, because TCP may split a frame anywhere or deliver several together.
    std::string frame;
    char buffer[512];
    while (!over) {
      pollfd in{connection, POLLIN, 0};
      if (::poll(&in, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        // A '#' starts afresh and drops what came before: "zz#01$" calls reply with "#01$".
        if (buffer[i] == '#') frame.clear();
        frame += buffer[i];
        if (buffer[i] == '$') {
          const std::string answer = reply(frame);
          SendAll(connection, answer);
          frame.clear();
        }
      }
    }
  };
}

// Makes a single read of at most 4096 bytes. An empty result may mean silence, a closed connection
// or an error alike.
std::string ReceiveFor(int connection, int ms) {
  pollfd ready{connection, POLLIN, 0};
  if (::poll(&ready, 1, ms) <= 0) return {};
  char buffer[4096];
  const ssize_t n = ::recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool SendAll(int connection, std::string_view bytes) { return tcp::SendAll(connection, bytes, SendStallMs); }

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose, and getsockname tells which it chose. The socket is closed
  // before the return, so the port is free but not reserved.
  sockaddr_in address = Loopback(0);
  socklen_t size = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

bool WaitListening(int port, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // A new socket for each try, since one whose connect failed cannot portably be used again. A
    // successful try is a real connection, which the server sees open and close.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Listens(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

}  // namespace korvane::testing
