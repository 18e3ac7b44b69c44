// SPDX-License-Identifier: MIT
// korvane::sim::NetworkServer: a serial device served to one TCP client at a
// time, as a device server does it: the raw bytes of the line (tcp://), or
// Telnet with the COM Port Control Option (rfc2217://), whose settings it
// acknowledges as they were asked for. korvane-sim --tcp puts it in front of
// its pseudo-terminal; tests put it in front of a Simulator.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace korvane::sim {

class NetworkServer {
 public:
  enum class Mode { Raw, Rfc2217 };

  // Listens on host:port (port 0: any free port; see port()) and serves
  // `device` from its own thread. Throws std::system_error when it cannot
  // listen or open the device.
  NetworkServer(const std::string& device, const std::string& host, std::uint16_t port, Mode mode);
  ~NetworkServer();
  NetworkServer(const NetworkServer&) = delete;
  NetworkServer& operator=(const NetworkServer&) = delete;

  // The port it listens on.
  std::uint16_t port() const noexcept { return port_; }
  // Closes the client and the listening socket; idempotent.
  void Stop();
  // False after Stop() or once the device hung up.
  bool running() const noexcept { return running_.load(); }
  // Clients accepted so far.
  std::uint64_t clients() const noexcept { return clients_.load(); }

 private:
  void Serve();
  void ServeClient(int client);

  Mode mode_;
  int listen_fd_ = -1;
  int device_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> clients_{0};
  std::thread thread_;
};

}  // namespace korvane::sim
