// SPDX-License-Identifier: MIT
// A Modbus TCP client of the tests' own: a plain TCP connection to
// 127.0.0.1 that sends what no client library sends, and request ADUs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

namespace korvane::gatewaytest {

using Bytes = std::vector<std::uint8_t>;

// A plain TCP connection to 127.0.0.1:port, for what no client library sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  bool Send(const Bytes& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Up to `most` bytes, waiting at most `within` for the first; empty on a
  // time-out, and `closed` set when the server closed the connection.
  Bytes Receive(std::chrono::milliseconds within, bool* closed = nullptr, std::size_t most = 260) {
    Bytes got(most);
    pollfd p{fd_, POLLIN, 0};
    if (closed) *closed = false;
    if (poll(&p, 1, static_cast<int>(within.count())) <= 0) return {};
    const ssize_t n = recv(fd_, got.data(), got.size(), 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return {};
    }
    got.resize(static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

// A request ADU: transaction 0x1234, protocol 0, the length of unit and PDU.
inline Bytes Adu(std::uint8_t unit, const Bytes& pdu) {
  const std::size_t length = pdu.size() + 1;
  Bytes adu(7 + pdu.size());
  const std::uint8_t header[7] = {
      0x12, 0x34, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), unit};
  std::copy(std::begin(header), std::end(header), adu.begin());
  std::copy(pdu.begin(), pdu.end(), adu.begin() + 7);
  return adu;
}
}  // namespace korvane::gatewaytest
