// SPDX-License-Identifier: MIT
// A child server on a free port: a port another process takes before the
// child binds it is told from one the child listens on, and replaced.
#include "child_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "loopback.h"

namespace {

using korvane::testing::PortBind;
using korvane::testing::Process;
using namespace std::chrono_literals;

// A listening socket on 127.0.0.1:port, as another test's server holds it.
class Squatter {
 public:
  explicit Squatter(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Squatter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// A server that listens on argv[1] for 30 s. `on_taken`: what it does when
// the port is taken: "raise" (exits, saying "Address already in use") or
// "wait" (stays, silent, as a daemon that logs elsewhere).
std::unique_ptr<Process> Server(int port, const std::string& on_taken, const std::string& log) {
  const std::string taken = on_taken == "raise" ? "raise" : "time.sleep(30)";
  const std::string program =
      "import socket, sys, time\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "try:\n    s.bind(('127.0.0.1', int(sys.argv[1])))\nexcept OSError:\n    " +
      taken + "\ns.listen()\ntime.sleep(30)\n";
  return std::make_unique<Process>(std::vector<std::string>{"python3", "-c", program, std::to_string(port)}, log);
}

TEST(ServeOnFreePort, APortTakenBeforeTheChildBindsIsReplacedWhateverTheChildMakesOfIt) {
  const std::string log = "/tmp/gaps-child-server-" + std::to_string(::getpid()) + ".log";
  for (const char* on_taken : {"raise", "wait"}) {
    std::unique_ptr<Process> child;
    std::unique_ptr<Squatter> squatter;
    std::vector<int> tried;
    const int port = korvane::testing::ServeOnFreePort([&](int free) {
      tried.push_back(free);
      child.reset();
      // The first port is taken between FreePort and the child's bind.
      if (tried.size() == 1) squatter = std::make_unique<Squatter>(free);
      child = Server(free, on_taken, log);
      return korvane::testing::WaitChildListens(*child, free, 10s);
    });
    ASSERT_TRUE(squatter && squatter->listening());
    ASSERT_EQ(tried.size(), 2u) << on_taken << ": " << child->Output();
    EXPECT_EQ(port, tried[1]) << on_taken;
    EXPECT_TRUE(child->running()) << on_taken;
  }
  ::unlink(log.c_str());
}

TEST(ServeOnFreePort, AChildThatEndsForAnotherReasonIsNotRetried) {
  const std::string log = "/tmp/gaps-child-server-" + std::to_string(::getpid()) + ".log";
  std::unique_ptr<Process> child;
  int starts = 0;
  const int port = korvane::testing::ServeOnFreePort([&](int free) {
    ++starts;
    child = std::make_unique<Process>(
        std::vector<std::string>{"python3", "-c", "import sys; print('bad configuration'); sys.exit(3)"}, log);
    return korvane::testing::WaitChildListens(*child, free, 10s);
  });
  EXPECT_EQ(port, 0);
  EXPECT_EQ(starts, 1);
  ::unlink(log.c_str());
}

}  // namespace
