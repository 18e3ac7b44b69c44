// SPDX-License-Identifier: MIT
// The HTTP listener: one thread of the HTTP library (libmicrohttpd) that
// answers every connection from the route table (web/http.h), and a
// heartbeat thread for the pushed streams. Its bounds are named in
// web/http.h: MostConnections (the next is closed at once), HeaderBytes
// (431), BodyBytes (413), IdleSeconds (a silent client is closed).
//
// A stream route's client (Server-Sent Events) gets its first event, then
// every Broadcast; each has a queue of at most StreamQueueEvents and
// StreamQueueBytes, and a client whose queue is full (it stopped reading) is
// dropped rather than holding memory. While a stream has nothing to send its
// connection rests (suspended in the library, which then does not time it
// out); every HeartbeatEvery it is sent a comment, which also finds clients
// that went away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/http.h"

namespace korvane::web {

// A stream client's queue: events and bytes waiting to be sent.
constexpr std::size_t StreamQueueEvents = 256;
constexpr std::size_t StreamQueueBytes = std::size_t{256} << 10;
// A comment on every stream this often: well inside a proxy's idle timeout.
constexpr std::chrono::seconds HeartbeatEvery{5};
// A request line and headers must come whole within this of the connection
// (or of its last answer): a client that trickles them, a byte a second,
// holds one of the MostConnections no longer than that.
constexpr std::chrono::seconds RequestWithin{30};
// The certificate and key files of HTTPS: a chain of a few certificates.
constexpr std::size_t PemFileBytes = 1 << 20;

struct Options {
  std::string listen;     // "HOST:PORT" or "[V6]:PORT", bound exactly as written; port 0: any free one
  std::string cert_file;  // both or neither: HTTPS
  std::string key_file;
  std::chrono::seconds request_within = RequestWithin;
};

class Server {
 public:
  using Log = std::function<void(const std::string&)>;

  Server(Options options, Routes routes, Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the threads; false and why not (the address,
  // the system's reason) when it cannot.
  bool Start(std::string* why);
  // Ends every stream and connection and joins the threads, within some
  // milliseconds whatever the clients do. Idempotent.
  void Stop();

  std::uint16_t port() const noexcept { return port_; }
  bool tls() const noexcept { return !options_.cert_file.empty(); }

  // Queues an event for every stream client; a client whose queue is full is dropped.
  void Broadcast(std::string_view event, std::string_view data);
  // Stream clients connected now.
  std::size_t StreamClients() const;

  // The library's callbacks (server.cpp); not for callers.
  struct Internals;
  struct Client;

 private:
  void Push(const std::string& text, bool heartbeat);
  void Heartbeats();
  // Shuts down the connections whose request is late (RequestWithin).
  void CloseLate();

  Options options_;
  Routes routes_;
  Log log_;
  std::string cert_;
  std::string key_;
  void* daemon_ = nullptr;  // MHD_Daemon
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;

  // Held across a push's or the stop's resuming of suspended streams, so
  // that no resume reaches a daemon that is being stopped.
  std::mutex resume_mutex_;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::vector<Client*> clients_;
  bool stopping_ = false;
  // The library's messages, at most one a LogEvery (a flood of refused
  // connections or broken handshakes says so once).
  std::mutex log_mutex_;
  std::chrono::steady_clock::time_point said_full_{};
  std::chrono::steady_clock::time_point said_other_{};
  std::uint64_t refused_ = 0;
  std::uint64_t unsaid_ = 0;
  std::size_t open_ = 0;  // connections open, on the library's thread only

  // Each open connection's socket and since when it waits for a request's
  // headers (none while a request is answered or a stream is open).
  struct Watch {
    int fd = -1;
    std::chrono::steady_clock::time_point since{};
    bool in_request = false;
  };
  std::mutex watch_mutex_;
  std::vector<std::pair<const void*, Watch>> watched_;
  std::chrono::steady_clock::time_point said_late_{};
  std::uint64_t late_ = 0;
  std::thread heartbeat_;
};

}  // namespace korvane::web
