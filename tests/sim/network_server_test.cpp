// SPDX-License-Identifier: MIT
// The simulator's network server with a client that stops reading: its
// thread must not wait on that client for good, or Stop() never returns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "sim/network_server.h"
#include "sim/simulator.h"

namespace korvane::sim {
namespace {

using namespace std::chrono_literals;

// A client with a small receive buffer that asks and never reads.
int GreedyClient(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetworkServer, StopsWhileAClientTakesNothing) {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  config.faults.flood_bytes = static_cast<std::size_t>(MaxFloodBytes);
  Simulator sim(config);
  auto server = std::make_shared<NetworkServer>(sim.device_path(), "127.0.0.1", 0, NetworkServer::Mode::Raw);
  const int client = GreedyClient(server->port());
  ASSERT_GE(client, 0);
  // Megabytes of flood come back for these frames, far past what the
  // client's and the server's buffers hold.
  for (int i = 0; i < 16; ++i) ::send(client, "#1A0$", 5, MSG_NOSIGNAL);
  ASSERT_TRUE(sim.WaitForFrames(1, 10s)) << "no frame came through";
  // Time for the flood to fill the buffers, so that the server is in the
  // middle of a send when it is told to stop.
  std::this_thread::sleep_for(500ms);

  // Stop() on a thread of its own, so that a server that hangs fails the
  // test instead of holding it.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread([server, stopped] {
    server->Stop();
    stopped->set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "Stop() is still waiting on the client";
  ::close(client);
}

}  // namespace
}  // namespace korvane::sim
