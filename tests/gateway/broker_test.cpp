// SPDX-License-Identifier: MIT
// korvane serve's connection to the broker under the conditions that once
// held it up: a broker address that drops connection attempts (the stop must
// not wait for the connect), and a second gateway on the same broker (the
// two must not take each other's client id, nor reconnect without pause).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The broker's address is a listener whose queue is full: the kernel drops
// every further SYN, so a connect neither completes nor fails for minutes.
class DroppingBroker : public Gateway {
 protected:
  void SetUp() override {
    ASSERT_GT(listener_.port(), 0);
    ASSERT_TRUE(listener_.Fill()) << "the listener's queue does not fill";
    port_ = listener_.port();
  }
  LoopbackServer listener_{{}, 0, 0};
};

TEST_F(DroppingBroker, SigtermStopsTheGatewayWithinASecondWhileItsConnectGoesUnanswered) {
  LaunchGateway();
  // Polling goes on meanwhile; the connect gets its own deadline.
  EXPECT_TRUE(bench_.WaitForFrames(10, 5s));
  ASSERT_TRUE(WaitOutput(*gateway_, "no answer within", 15s)) << gateway_->Output();
  std::this_thread::sleep_for(1s);  // past the back-off: the next attempt hangs
  const auto start = std::chrono::steady_clock::now();
  const auto status = gateway_->Stop(SIGTERM, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "stop while the broker's address drops connection attempts: " << took.count() << " ms\n";
  ASSERT_TRUE(status.has_value()) << gateway_->Output();
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(gateway_->Output().find("connected to the broker"), std::string::npos) << gateway_->Output();
}

// A second gateway beside the fixture's, with a line of its own (nothing at
// its device: it still connects to the broker).
class TwoGateways : public Gateway {
 protected:
  void LaunchSecond(const std::string& broker_extra) {
    const std::string file = dir_ + "/second.toml";
    std::ofstream(file) << "[broker]\nhost = \"127.0.0.1\"\nport = " << port_ << "\nkeepalive = 5\n"
                        << broker_extra << "\n[[line]]\nname = \"second\"\ndevice = \"" << dir_ << "/no-such-device\"\n"
                        << "[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\n";
    second_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", file},
                                        dir_ + "/second.log");
  }
  // The client ids the gateway said it connected as.
  static std::set<std::string> ClientIds(const std::string& log) {
    std::set<std::string> ids;
    const std::string as = " as ";
    for (std::size_t at = log.find("connected to the broker"); at != std::string::npos;
         at = log.find("connected to the broker", at + 1)) {
      const std::size_t from = log.find(as, at) + as.size();
      ids.insert(log.substr(from, log.find('\n', from) - from));
    }
    return ids;
  }
  std::unique_ptr<Process> second_;
};

TEST_F(TwoGateways, WithTheDefaultClientIdBothStayConnected) {
  StartGateway();
  LaunchSecond("");
  ASSERT_TRUE(WaitOutput(*second_, "connected to the broker", 5s)) << second_->Output();
  std::this_thread::sleep_for(3s);
  const std::string first = gateway_->Output();
  const std::string second = second_->Output();
  EXPECT_EQ(Count(first, "connected to the broker"), 1u) << first;
  EXPECT_EQ(Count(second, "connected to the broker"), 1u) << second;
  EXPECT_EQ(Count(first, "lost the broker"), 0u) << first;
  const std::set<std::string> a = ClientIds(first);
  const std::set<std::string> b = ClientIds(second);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(*a.begin(), *b.begin());
  EXPECT_EQ(a.begin()->rfind("korvane-", 0), 0u);
  EXPECT_EQ(gateway_->Stop(SIGTERM, 3s), 0);
  EXPECT_EQ(second_->Stop(SIGTERM, 3s), 0);
}

TEST_F(TwoGateways, WithOneClientIdTheTakeOverIsLoggedAndReconnectsBackOff) {
  gateway_broker_ = "client_id = \"shared\"\n";
  StartGateway();
  const auto start = std::chrono::steady_clock::now();
  LaunchSecond("client_id = \"shared\"\n");
  // A take-over is silent in MQTT 3.1.1 and with some brokers in 5: what
  // tells it from a restart is that it comes again at once after each
  // reconnect.
  ASSERT_TRUE(WaitOutput(*gateway_, "another client likely takes the client id shared", 8s)) << gateway_->Output();
  std::this_thread::sleep_for(10s - (std::chrono::steady_clock::now() - start));
  const std::size_t connects =
      Count(gateway_->Output(), "connected to the broker") + Count(second_->Output(), "connected to the broker");
  std::cout << "two gateways with one client id: " << connects << " connections in 10 s\n";
  // Back-off doubling from 0.5 s: a handful each, not one every half second.
  EXPECT_LE(connects, 14u) << gateway_->Output() << second_->Output();
  EXPECT_EQ(Count(gateway_->Output(), "cannot connect"), 0u) << gateway_->Output();
  EXPECT_EQ(gateway_->Stop(SIGTERM, 3s), 0);
  EXPECT_EQ(second_->Stop(SIGTERM, 3s), 0);
}

}  // namespace
}  // namespace korvane::gatewaytest
