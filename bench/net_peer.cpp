// SPDX-License-Identifier: MIT
#include "net_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "child_server.h"
#include "loopback.h"

namespace korvane::bench {

// Three clients for loopback TCP measurements. RawSocket does one exchange at a time on a plain
// socket, Ser2net runs the bridge as a child process on a port found at construction, and
// PyserialRate times a Python child against a given port. Ser2net keeps its configuration, log and
// pid file in a temporary directory that lives as long as the object. Problems in starting ser2net
// or Python show up as port 0 or rate 0, not as exceptions.
RawSocket::RawSocket(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

RawSocket::~RawSocket() { ::close(fd_); }

// Collects the whole reply before each search, so a marker split between two reads, "O" then "K",
// is still found. Each wait for more bytes gets the full deadline_ms.
bool RawSocket::Exchange(const std::string& frame, const std::string& stop_marker, int deadline_ms) {
  if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
  std::string reply;
  char buffer[512];
  while (reply.find(stop_marker) == std::string::npos) {
    pollfd in{fd_, POLLIN, 0};
    if (::poll(&in, 1, deadline_ms) <= 0) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

Ser2net::Ser2net(const std::string& device) {
  // Returning here leaves port_ at 0 and dir_ empty, so the destructor has nothing to stop or
  // remove.
  if (::access("/usr/sbin/ser2net", X_OK) != 0) return;
  char pattern[] = "/tmp/korvane-bench-ser2net-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  const std::string config = dir_ + "/ser2net.yaml";
  port_ = static_cast<std::uint16_t>(testing::ServeOnFreePort([&](int port) {
    std::ofstream(config) << "connection: &bench\n  accepter: tcp,127.0.0.1," << port << "\n  connector: serialdev,"
                          << device << ",115200n81,local\n";
    // Destroys the child of an earlier attempt first; the assignment alone would start the new one
    // while the old one still existed.
    process_.reset();
    process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"/usr/sbin/ser2net", "-n", "-u", "-c", config, "-P", dir_ + "/pid"},
        dir_ + "/ser2net.log");
    // ser2net -n that cannot bind keeps running and tells only syslog.
    const testing::PortBind bind = testing::WaitChildListens(*process_, port, std::chrono::seconds(2));
    // A failed bind with the child still alive therefore counts as Taken; with the child gone,
    // Failed is passed on.
    return bind == testing::PortBind::Failed && process_->running() ? testing::PortBind::Taken : bind;
  }));
}

Ser2net::~Ser2net() {
  if (process_) {
    process_->Stop(SIGTERM, std::chrono::seconds(5));
    process_.reset();
  }
  // The child is stopped before its files go, and rmdir needs the directory empty.
  if (!dir_.empty()) {
    std::remove((dir_ + "/ser2net.yaml").c_str());
    std::remove((dir_ + "/ser2net.log").c_str());
    std::remove((dir_ + "/pid").c_str());
    ::rmdir(dir_.c_str());
  }
}

// The script makes 20 exchanges before it starts the clock, then divides by the time really
// elapsed, since the last exchange may overrun: 500 in 0.25 s prints 2000.
double PyserialRate(std::uint16_t port, const std::string& frame, double seconds) {
  const char* script =
      "import sys, time\n"
      "try:\n import serial\n"
      "except ImportError:\n print(0); sys.exit(0)\n"
      "s = serial.serial_for_url('socket://127.0.0.1:' + sys.argv[1], timeout=3)\n"
      "frame = sys.argv[2].encode(); n = 0\n"
      "def one():\n"
      " s.write(frame); r = b''\n"
      " while not r.endswith(b'OK'):\n"
      "  c = s.read(s.in_waiting or 1)\n"
      "  if not c: return\n"
      "  r += c\n"
      "for _ in range(20): one()\n"
      "t0 = time.monotonic()\n"
      "while time.monotonic() - t0 < float(sys.argv[3]):\n one(); n += 1\n"
      "print(n / (time.monotonic() - t0))\n";
  if (::access("/usr/bin/python3", X_OK) != 0) return 0;
  const testing::ChildResult run =
      testing::RunChild({"/usr/bin/python3", "-c", script, std::to_string(port), frame, std::to_string(seconds)});
  double rate = 0;
  if (run.exit_code != 0 || std::sscanf(run.out.c_str(), "%lf", &rate) != 1) rate = 0;
  return rate;
}

}  // namespace korvane::bench
