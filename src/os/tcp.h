// SPDX-License-Identifier: MIT
// TCP for the servers on top of the core (the simulator's network server, the
// gateway's Modbus front end, the tests' loopback peers): a listening socket
// on HOST:PORT, and a send that gets every byte out or says it could not.
// POSIX only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tcp {

struct TcpListener {
  int fd = -1;             // the caller's to close
  std::uint16_t port = 0;  // the port bound: the one asked for, or the one port 0 got
};

struct ListenOptions {
  int backlog = 16;           // as listen(2) takes it; 0 leaves a queue of (almost) none
  bool non_blocking = false;  // accept4 then returns at once when nobody waits
};

// Listens on `host` (a name or a numeric address; empty: every address of
// this machine) and `port` (0: any free one), on the first address `host`
// resolves to that can be bound, with SO_REUSEADDR and close-on-exec.
// nullopt when it cannot, with the reason in `why` when given: the
// resolver's words, or the system's (strerror) for the socket.
std::optional<TcpListener> ListenTcp(const std::string& host, std::uint16_t port, ListenOptions options = {},
                                     std::string* why = nullptr);

// Sends every byte of `bytes` on a connected socket, never raising SIGPIPE,
// waiting at most `stall_ms` each time the peer's window is full (WriteAll).
// True when all went out; `*error` as WriteAll sets it.
bool SendAll(int fd, std::string_view bytes, int stall_ms, int* error = nullptr);

}  // namespace tcp
