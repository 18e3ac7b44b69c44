// SPDX-License-Identifier: MIT
#include "os/tcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/descriptors.h"
#include "os/serial_port.h"

namespace tcp {
namespace {

// Asks the kernel which port the socket really got, so a request for port 0 comes back as, say,
// 40213. On failure errno is still getsockname's, which ListenTcp reports.
std::optional<std::uint16_t> BoundPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::nullopt;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

std::optional<TcpListener> ListenTcp(const std::string& host, std::uint16_t port, ListenOptions options,
                                     std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A wildcard only where no host was written.
  hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // The resolver returns its own codes, hence gai_strerror here and strerror for the socket calls
  // below.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    if (why != nullptr) *why = ::gai_strerror(rc);
    return std::nullopt;
  }
  // Stands only if the loop meets no failure; otherwise the last address tried leaves its errno
  // here.
  int error = EADDRNOTAVAIL;
  std::optional<TcpListener> listener;
  for (const addrinfo* a = found; a != nullptr && !listener; a = a->ai_next) {
    // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec
    // could inherit the socket.
    const int type = a->ai_socktype | SOCK_CLOEXEC | (options.non_blocking ? SOCK_NONBLOCK : 0);
    const int fd = ::socket(a->ai_family, type, a->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    const int on = 1;
    std::optional<std::uint16_t> bound;
    // SO_REUSEADDR has to be set before bind to affect it, and the first failing call skips the
    // rest, keeping its errno.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || ::bind(fd, a->ai_addr, a->ai_addrlen) != 0 ||
        ::listen(fd, options.backlog) != 0 || !(bound = BoundPort(fd))) {
      // Saved before close, which may overwrite errno.
      error = errno;
      ::close(fd);
      continue;
    }
    listener = TcpListener{fd, *bound};
  }
  ::freeaddrinfo(found);
  if (!listener && why != nullptr) *why = std::strerror(error);
  return listener;
}

bool SendAll(int fd, std::string_view bytes, int stall_ms, int* error) {
  return fds::WriteAll(
      fd, bytes,
      [](int socket, const char* data, std::size_t size) -> long {
        // MSG_DONTWAIT makes a full send buffer fail with EAGAIN even on a blocking socket, so
        // send itself cannot outlast `stall_ms`.
        return ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      },
      stall_ms, false, error);
}

}  // namespace tcp
