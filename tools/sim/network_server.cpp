// SPDX-License-Identifier: MIT
#include "sim/network_server.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "korvane/lines/telnet.h"
#include "os/serial_port.h"
#include "os/tcp.h"

namespace korvane::sim {

namespace {

[[noreturn]] void ThrowErrno(const char* what, int error = errno) {
  throw std::system_error(error, std::generic_category(), what);
}

// A client that takes nothing for this long is dropped: the thread must get
// back to the device and to Stop().
constexpr int ClientStallMs = 1000;

bool SendAll(int client, std::string_view bytes) { return tcp::SendAll(client, bytes, ClientStallMs); }

// The server side of Telnet with the COM Port Control Option: data for the
// device out of what the client sent, answers for the client, and the
// device's bytes escaped for it.
class TelnetServer {
 public:
  TelnetServer()
      : negotiator_({telnet::OptionBinary, telnet::OptionSuppressGoAhead},
                    {telnet::OptionBinary, telnet::OptionComPort}) {}

  std::string Start() { return negotiator_.Start(); }

  // The data of `bytes` for the device; the answers go to `answers`.
  std::string FromClient(std::string_view bytes, std::string& answers) {
    std::string data;
    events_.clear();
    decoder_.Feed(bytes, data, events_);
    for (const telnet::Event& event : events_) {
      if (event.kind == telnet::Event::Kind::Negotiation) {
        answers += negotiator_.Answer(event.verb, event.option);
      } else if (event.option == telnet::OptionComPort && !event.payload.empty() &&
                 static_cast<unsigned char>(event.payload[0]) < telnet::ServerReply) {
        // Every setting is taken as asked and acknowledged with its value.
        std::string reply = event.payload;
        reply[0] = static_cast<char>(static_cast<unsigned char>(reply[0]) + telnet::ServerReply);
        answers += telnet::Subnegotiation(telnet::OptionComPort, reply);
      }
    }
    return data;
  }

 private:
  telnet::Decoder decoder_;
  telnet::Negotiator negotiator_;
  std::vector<telnet::Event> events_;
};

}  // namespace

NetworkServer::NetworkServer(const std::string& device, const std::string& host, std::uint16_t port, Mode mode)
    : mode_(mode) {
  std::string why;
  const serial::Handle handle = serial::OpenComDevice(device, 0, &why);
  if (handle == serial::InvalidHandle) throw std::system_error(ENODEV, std::generic_category(), device + ": " + why);
  device_fd_ = static_cast<int>(handle);
  try {
    const auto listener = tcp::ListenTcp(host, port, {.backlog = 1}, &why);
    if (!listener)
      throw std::system_error(EADDRNOTAVAIL, std::generic_category(), "cannot listen on " + host + ": " + why);
    listen_fd_ = listener->fd;
    port_ = listener->port;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) ThrowErrno("eventfd");
    thread_ = std::thread([this] { Serve(); });
  } catch (...) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    serial::CloseComPort(device_fd_);
    throw;
  }
}

NetworkServer::~NetworkServer() {
  Stop();
  ::close(wake_fd_);
  ::close(listen_fd_);
  serial::CloseComPort(device_fd_);
}

void NetworkServer::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  running_ = false;
}

void NetworkServer::Serve() {
  while (running_) {
    pollfd ready[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) break;
    if (ready[1].revents != 0) break;
    if ((ready[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++clients_;
    // What the device said before the client came is not for it.
    serial::ReadComString(device_fd_);
    ServeClient(client);
    ::close(client);
  }
  running_ = false;
}

void NetworkServer::ServeClient(int client) {
  TelnetServer telnet;
  if (mode_ == Mode::Rfc2217 && !SendAll(client, telnet.Start())) return;
  std::vector<char> buffer(4096);
  for (;;) {
    pollfd ready[3] = {{client, POLLIN, 0}, {device_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(ready, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[2].revents != 0) {
      running_ = false;
      return;
    }
    if (ready[0].revents != 0) {
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;  // the client left: wait for the next one
      const std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
      if (mode_ == Mode::Raw) {
        if (!serial::Write(device_fd_, bytes)) return;
      } else {
        std::string answers;
        const std::string data = telnet.FromClient(bytes, answers);
        if (!SendAll(client, answers) || !serial::Write(device_fd_, data)) return;
      }
    }
    if (ready[1].revents != 0) {
      const std::string bytes = serial::ReadComString(device_fd_);
      if (bytes.empty()) {
        running_ = false;  // the device hung up: nothing more to serve
        return;
      }
      if (!SendAll(client, mode_ == Mode::Raw ? bytes : telnet::Escape(bytes))) return;
    }
  }
}

}  // namespace korvane::sim
