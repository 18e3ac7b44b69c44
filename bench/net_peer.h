// SPDX-License-Identifier: MIT
// The network peers of korvane-bench beside the TCP module peer (the tests'
// loopback server answering frames, see sections/network.cpp): the floor's
// client (write, poll and read on a TCP socket); ser2net started on a
// configuration written for it; pyserial's socket:// client run as a child.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"

namespace korvane::bench {

// A connected TCP socket with TCP_NODELAY: the floor's client.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  // Writes the frame, then polls and reads until `stop_marker` came.
  bool Exchange(const std::string& frame, const std::string& stop_marker, int deadline_ms);

 private:
  int fd_ = -1;
};

// ser2net bridging `device` in raw mode on a free port of 127.0.0.1, until
// destroyed; port() is 0 when it could not be started.
class Ser2net {
 public:
  explicit Ser2net(const std::string& device);
  ~Ser2net();
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  std::uint16_t port() const noexcept { return port_; }

 private:
  std::string dir_;
  std::unique_ptr<testing::Process> process_;
  std::uint16_t port_ = 0;
};

// pyserial's serial_for_url("socket://...") doing `frame` -> reply exchanges
// for `seconds`; its exchanges per second, or 0 when it cannot run.
double PyserialRate(std::uint16_t port, const std::string& frame, double seconds);

}  // namespace korvane::bench
