// SPDX-License-Identifier: MIT
// A server run as a child process on a free TCP port of 127.0.0.1. A port
// FreePort found free can be taken by another test before the child binds
// it; the child then cannot listen, or (a connection test alone cannot tell)
// someone else answers in its place. These helpers tell the two apart by
// the listening socket's owner, and try another port when it was taken.
#pragma once

#include <chrono>
#include <functional>

#include "child_process.h"

namespace korvane::testing {

// How many free ports a child server is given before the test gives up: a
// port is taken between FreePort and the bind only now and then.
inline constexpr int FreePortAttempts = 5;

// What a child server made of the port it was given.
enum class PortBind {
  Listening,  // the socket listening on the port is the child's
  Taken,      // someone else listens there, or the child says the address is in use
  Failed,     // the child ended, or did not listen in time, for another reason
};

// Waits up to `within` for `child` to listen on 127.0.0.1:port.
PortBind WaitChildListens(Process& child, int port, std::chrono::milliseconds within);

// Starts a child server on a free port and returns the port it listens on.
// `start(port)` starts it there and says what it made of the port (mostly
// WaitChildListens's answer); after Taken, `start` is called again with
// another port, up to FreePortAttempts times (it replaces the child it
// started before). 0 after Failed, or when every port was taken.
int ServeOnFreePort(const std::function<PortBind(int port)>& start);

}  // namespace korvane::testing
