#include "net_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "peer.h"
#include "process.h"

namespace korvane::bench {

namespace {

int ListenOn(std::uint16_t port, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  *bound = ntohs(address.sin_port);
  return fd;
}

bool Listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string slot, local, remote, state, rest;
  std::getline(table, rest);
  while (table >> slot >> local >> remote >> state && std::getline(table, rest)) {
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

}  // namespace

TcpPeer::TcpPeer(Reply reply, int cpu) : reply_(std::move(reply)), cpu_(cpu) {
  listen_ = ListenOn(0, &port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

TcpPeer::~TcpPeer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  ::close(listen_);
}

void TcpPeer::Serve() {
  PinThisThread(cpu_);
  for (;;) {
    pollfd ready[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    ::poll(ready, 2, -1);
    if (ready[1].revents != 0) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string frame;
    char buffer[512];
    for (;;) {
      pollfd in[2] = {{client, POLLIN, 0}, {wake_, POLLIN, 0}};
      ::poll(in, 2, -1);
      if (in[1].revents != 0) {
        ::close(client);
        return;
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '#') frame.clear();
        frame += buffer[i];
        if (buffer[i] == '$') {
          const std::string reply = reply_(frame);
          ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
          frame.clear();
        }
      }
    }
    ::close(client);
  }
}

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
  if (::access("/usr/sbin/ser2net", X_OK) != 0) return;
  char pattern[] = "/tmp/korvane-bench-ser2net-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  const auto port = static_cast<std::uint16_t>(gatewaytest::FreePort());
  const std::string config = dir_ + "/ser2net.yaml";
  std::ofstream(config) << "connection: &bench\n  accepter: tcp,127.0.0.1," << port << "\n  connector: serialdev,"
                        << device << ",115200n81,local\n";
  pid_ = ::fork();
  if (pid_ == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string pidfile = dir_ + "/pid";
    ::execl("/usr/sbin/ser2net", "ser2net", "-n", "-u", "-c", config.c_str(), "-P", pidfile.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 100 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Listening(port)) port_ = port;
}

Ser2net::~Ser2net() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::remove((dir_ + "/ser2net.yaml").c_str());
    std::remove((dir_ + "/pid").c_str());
    ::rmdir(dir_.c_str());
  }
}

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
  const std::string command = "/usr/bin/python3 -c \"$KORVANE_BENCH_PY\" " + std::to_string(port) + " '" + frame +
                              "' " + std::to_string(seconds) + " 2>/dev/null";
  ::setenv("KORVANE_BENCH_PY", script, 1);
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) return 0;
  double rate = 0;
  if (std::fscanf(child, "%lf", &rate) != 1) rate = 0;
  ::pclose(child);
  return rate;
}

}  // namespace korvane::bench
