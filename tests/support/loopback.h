// SPDX-License-Identifier: MIT
// A TCP server on 127.0.0.1 for the tests and korvane-bench, and the small
// socket helpers that go with it.
//
// With a script, the server runs it on its own thread for every connection
// it accepts, one at a time; the script gets the connection and a flag that
// says the server is being destroyed, and every script loop ends on it or on
// its own bound. AnswerFrames makes the script of a module peer.
//
// Without a script it accepts nothing by itself: Listen() takes the first
// connection and records what the client sent (to see whether a gateway's
// first bytes are TLS), and with backlog 0, Fill() leaves it with a full
// queue (the kernel drops further connection attempts without an answer, as
// a broker address behind a dropping firewall does).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::testing {

class LoopbackServer {
 public:
  using Script = std::function<void(int connection, const std::atomic<bool>& over)>;

  // Listens on `port` of 127.0.0.1 (0: a free one); `backlog` as listen()
  // has it. Throws std::runtime_error when it cannot.
  explicit LoopbackServer(Script script = {}, std::uint16_t port = 0, int backlog = 4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string Url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  // Connections the script was run on.
  int connections() const { return connections_.load(); }

  // Only without a script:
  // The first connection within `within` and what it sent within `read_for`
  // (at most `limit` bytes); `connected` false when none came.
  struct Heard {
    bool connected = false;
    std::string bytes;
  };
  Heard Listen(std::chrono::milliseconds within, std::chrono::milliseconds read_for, std::size_t limit = 4096);
  // A connection from 127.0.0.1 that has not completed within `within` (the
  // SYN went unanswered); false when it connected or failed.
  bool ConnectHangs(std::chrono::milliseconds within);
  // Fills the accept queue with connections nobody accepts, until a further
  // one hangs; false when it does not come to that.
  bool Fill();

 private:
  void Run();

  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> over_{false};
  std::atomic<int> connections_{0};
  std::vector<int> clients_;  // connections Listen() and ConnectHangs() made, closed at the end
  std::thread thread_;
};

// A module peer's script: answers every frame ("#...$") the client sends
// with reply(frame), at once and with TCP_NODELAY (empty: silence).
LoopbackServer::Script AnswerFrames(std::function<std::string(const std::string& frame)> reply);

// Reads what the client sent within `ms` (nothing when it sent nothing).
std::string ReceiveFor(int connection, int ms);
// Sends all of `bytes`; false when the connection would not take them.
bool SendAll(int connection, std::string_view bytes);

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitListening(int port, std::chrono::milliseconds within);
// True when something listens on 127.0.0.1:port now, read from /proc/net/tcp
// without connecting: a connection would make a device server (ser2net)
// open its device.
bool Listens(std::uint16_t port);

}  // namespace korvane::testing
