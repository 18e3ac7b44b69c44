// SPDX-License-Identifier: MIT
// korvane serve end to end (gateway_fixture.h) when what controls the
// outputs goes away: the broker stops (safe values within the module's
// broker_lost time, confirmed with their cause once it is back), the gateway
// is stopped (the simulator's state holds the safe values when it exits),
// and the module's device server is restarted with the outputs back at 0 (a
// power cycle: restore writes them again before the reads resume). Module 2
// of the bench line has outputs and none of the keys: its outputs never
// move on their own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Waits until `done` holds; the time it took, or nullopt after `within`.
template <class Done>
std::optional<Clock::duration> Until(Done done, std::chrono::milliseconds within) {
  const auto start = Clock::now();
  while (!done()) {
    if (Clock::now() - start >= within) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return Clock::now() - start;
}

class Safe : public Gateway {
 protected:
  // The bench line with module 1's `keys`; module 2 has outputs and none of them.
  void Bench(const std::string& keys) {
    lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
             "\"\ntimeout = 200\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
             "outputs = [\"aout 0-1\", \"dout 0-7\"]\n" +
             keys + "\n[[line.module]]\naddress = 2\nread = [\"ain 0 every 100ms\"]\noutputs = [\"dout 0-7\"]\n";
  }
  // Sets an output over MQTT and waits for the module to have it.
  void Set(int address, const std::string& output, const std::string& value) {
    Publish("korvane/bench/" + std::to_string(address) + "/" + output + "/set", value);
    ASSERT_TRUE(WaitReading("korvane/bench/" + std::to_string(address) + "/" + output, json::parse(value)))
        << gateway_->Output();
  }
  // The retained confirmation of an output: its value and cause ("" for none).
  bool WaitConfirmed(const std::string& topic, double value, const std::string& cause) {
    return WaitRetained(topic, [&](const std::string& payload) {
      const json reading = json::parse(payload, nullptr, false);
      return reading.is_object() && reading.value("status", "") == "ok" && reading.value("value", -1.0) == value &&
             reading.value("cause", "") == cause;
    });
  }
};

TEST_F(Safe, BrokerLostSetsTheSafeValuesAndTheyAreConfirmedWhenItIsBack) {
  Bench("safe = [\"dout 0-1 = 0\", \"aout 0 = 0\"]\nsafe_when = [\"broker_lost 2s\"]\n");
  StartGateway();
  Set(1, "dout/0", "1");
  Set(1, "dout/1", "1");
  Set(1, "aout/0", "700");
  Set(1, "dout/2", "1");  // no safe value: it stays
  Set(2, "dout/0", "1");  // no keys: it stays

  const auto lost = Clock::now();
  ASSERT_TRUE(broker_->Stop(SIGTERM, 5s));
  const auto safe = Until(
      [&] { return !bench_.digital_output(1, 0) && !bench_.digital_output(1, 1) && bench_.analog_output(1, 0) == 0; },
      15s);
  ASSERT_TRUE(safe) << gateway_->Output();
  std::printf("broker lost -> safe values on the module: %.3f s (broker_lost 2s)\n", Seconds(Clock::now() - lost));
  EXPECT_GE(Seconds(*safe), 1.9) << "not before the broker was away its time";
  EXPECT_TRUE(bench_.digital_output(1, 2));
  EXPECT_TRUE(bench_.digital_output(2, 0));
  EXPECT_TRUE(WaitOutput(*gateway_,
                         "line bench: module 1: the broker has been away for 2 s: 3 output(s) to their "
                         "safe values (safe state 1 since start)",
                         5s))
      << gateway_->Output();

  StartBroker();
  EXPECT_TRUE(WaitConfirmed("korvane/bench/1/dout/0", 0, "safe_state")) << gateway_->Output();
  EXPECT_TRUE(WaitConfirmed("korvane/bench/1/aout/0", 0, "safe_state"));
  EXPECT_TRUE(WaitConfirmed("korvane/bench/1/dout/2", 1, ""));
  // A set afterwards is the client's again, without a cause.
  Set(1, "dout/0", "1");
  EXPECT_TRUE(WaitConfirmed("korvane/bench/1/dout/0", 1, ""));
  // Logged once for the outage, not per output or per turn.
  const std::string log = gateway_->Output();
  EXPECT_EQ(log.find("the broker has been away"), log.rfind("the broker has been away")) << log;
}

TEST_F(Safe, StopWritesTheSafeValuesBeforeTheGatewayExits) {
  Bench("safe = [\"dout 0-3 = 0\", \"aout 0-1 = 5\"]\nsafe_when = [\"stop\"]\n");
  StartGateway();
  for (const char* output : {"dout/0", "dout/3"}) Set(1, output, "1");
  Set(1, "aout/1", "900");
  Set(2, "dout/0", "1");

  const auto stop = Clock::now();
  const auto status = gateway_->Stop(SIGTERM, 10s);
  const double took = Seconds(Clock::now() - stop);
  ASSERT_EQ(status, 0) << gateway_->Output();
  // 1 s and one reply timeout (200 ms) for each of the 6 safe outputs.
  std::printf("SIGTERM -> exit with 6 safe outputs: %.3f s (bound %.1f s)\n", took, 1.0 + 6 * 0.2);
  EXPECT_LT(took, 1.0 + 6 * 0.2 + 2.0) << "a loose bound on a loaded machine";
  const json state = json::parse(bench_.StateJson());
  const json& one = state["modules"][0];
  EXPECT_EQ(one["digital_outputs"][0], 0) << state.dump();
  EXPECT_EQ(one["digital_outputs"][3], 0);
  EXPECT_EQ(one["analog_outputs"][0], 5);
  EXPECT_EQ(one["analog_outputs"][1], 5);
  EXPECT_EQ(state["modules"][1]["digital_outputs"][0], 1) << "module 2 has no safe values";
  EXPECT_NE(gateway_->Output().find("line bench: stop: 6 of 6 safe value(s) acknowledged"), std::string::npos)
      << gateway_->Output();
  // The confirmations went out before "offline".
  EXPECT_TRUE(WaitConfirmed("korvane/bench/1/aout/1", 5, "safe_state"));
}

TEST_F(Safe, StopWithASilentModuleStillEndsWithinItsBound) {
  Bench("safe = [\"dout 0-7 = 0\", \"aout 0-1 = 0\"]\nsafe_when = [\"stop\"]\n");
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  bench_.set_module_faults(1, {.silent = true});
  ASSERT_TRUE(WaitRetained("korvane/bench/1/status", [](const std::string& p) { return p == "offline"; }));
  const auto stop = Clock::now();
  ASSERT_EQ(gateway_->Stop(SIGTERM, 15s), 0) << gateway_->Output();
  const double took = Seconds(Clock::now() - stop);
  // One write finds it silent, after the line's quiet time that the cut
  // poll asks for; the other nine are not sent.
  std::printf("SIGTERM -> exit, 10 safe outputs to a silent module: %.3f s (bound %.1f s)\n", took, 1.0 + 10 * 0.2);
  EXPECT_LT(took, 1.0 + 10 * 0.2 + 2.0) << "a loose bound on a loaded machine";
  EXPECT_TRUE(WaitOutput(*gateway_, "line bench: stop: 0 of 10 safe value(s) acknowledged", 1s)) << gateway_->Output();
  EXPECT_TRUE(WaitOutput(*gateway_, "; 9 not sent to modules that did not answer", 1s)) << gateway_->Output();
}

// A module behind a device server, restarted as a power cycle does: its
// outputs back at 0 and the line lost meanwhile. The frames the module gets
// are kept, so that the order of writes and reads shows.
class PowerCycle : public Safe, public ::testing::WithParamInterface<std::tuple<std::string, bool>> {
 protected:
  void Power(bool on) {
    if (!on) {
      server_.reset();
      module_.reset();
      return;
    }
    module_ = std::make_unique<sim::Simulator>(Modules({1}), sim::SimulatorOptions{nullptr,
                                                                                   [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.rfind("<- ", 0) == 0) frames_.emplace_back(line.substr(3));
                                                                                   },
                                                                                   {}});
    for (int attempt = 0; attempt < 50 && !server_; ++attempt) {
      try {
        server_ = std::make_unique<sim::NetworkServer>(module_->device_path(), "127.0.0.1", tcp_port_,
                                                       sim::NetworkServer::Mode::Raw);
      } catch (const std::system_error&) {
        std::this_thread::sleep_for(100ms);  // the port of the one before, still closing
      }
    }
    ASSERT_TRUE(server_);
    tcp_port_ = server_->port();
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // A frame to module 1 that sets an output (DAOut "#1D...", DigOut "#1S...").
  static bool SetsAnOutput(const std::string& frame) {
    return frame.size() > 2 && frame.rfind("#1", 0) == 0 && (frame[2] == 'D' || frame[2] == 'S');
  }

  std::uint16_t tcp_port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::unique_ptr<sim::Simulator> module_;
  std::unique_ptr<sim::NetworkServer> server_;
};

TEST_P(PowerCycle, TheModuleGetsItsOutputsBackBeforeItsReadsResume) {
  const auto [restore, quick] = GetParam();
  Power(true);
  lines_ = "[[line]]\nname = \"bench\"\ndevice = \"tcp://127.0.0.1:" + std::to_string(tcp_port_) +
           "\"\ntimeout = 200\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n"
           "outputs = [\"aout 0\", \"dout 0-1\"]\ninitial = [\"dout 0 = 1\", \"aout 0 = 300\"]\nrestore = \"" +
           restore + "\"\n";
  StartGateway();
  // At start: the initial values, before the first read.
  ASSERT_TRUE(WaitConfirmed("korvane/bench/1/aout/0", 300, "initial"));
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  {
    const std::vector<std::string> frames = Frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(SetsAnOutput(frames[0]) && SetsAnOutput(frames[1])) << frames[0] << " " << frames[1];
  }
  EXPECT_TRUE(module_->digital_output(1, 0));
  EXPECT_EQ(module_->analog_output(1, 0), 300);
  Publish("korvane/bench/1/dout/1/set", "1");
  Publish("korvane/bench/1/aout/0/set", "450");
  ASSERT_TRUE(WaitConfirmed("korvane/bench/1/aout/0", 450, ""));
  ASSERT_TRUE(WaitConfirmed("korvane/bench/1/dout/1", 1, ""));

  Power(false);
  // Long enough for the gateway to find the line gone, or back at once: the
  // port then opens it again within one exchange, and only the open tells.
  if (!quick) {
    ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", nullptr, "port_not_open")) << gateway_->Output();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }
  const auto on = Clock::now();
  Power(true);  // outputs at 0
  const bool last = restore == "last";
  // Each write is confirmed as it is acknowledged, one after the other: the
  // module holds them all once the last one's confirmation is out.
  ASSERT_TRUE(WaitConfirmed("korvane/bench/1/aout/0", last ? 450 : 300, "restore")) << gateway_->Output();
  ASSERT_TRUE(WaitConfirmed("korvane/bench/1/dout/0", 1, "restore")) << gateway_->Output();
  if (last) {
    ASSERT_TRUE(WaitConfirmed("korvane/bench/1/dout/1", 1, "restore")) << gateway_->Output();
  }
  std::printf("power on -> outputs restored (%s): %.3f s\n", restore.c_str(), Seconds(Clock::now() - on));
  EXPECT_EQ(module_->analog_output(1, 0), last ? 450 : 300);
  EXPECT_TRUE(module_->digital_output(1, 0));
  EXPECT_EQ(module_->digital_output(1, 1), last) << "initial names no dout 1";
  // The read that found it back, then the writes, then the reads again.
  const std::size_t writes = last ? 3 : 2;
  ASSERT_TRUE(Until([&] { return Frames().size() > writes + 2; }, 5s));
  const std::vector<std::string> frames = Frames();
  EXPECT_FALSE(SetsAnOutput(frames[0])) << frames[0];
  for (std::size_t i = 1; i <= writes; ++i) EXPECT_TRUE(SetsAnOutput(frames[i])) << i << ": " << frames[i];
  for (std::size_t i = writes + 1; i < frames.size(); ++i)
    EXPECT_FALSE(SetsAnOutput(frames[i])) << i << ": " << frames[i];
}

// The restore mode, and whether the module is back at once.
INSTANTIATE_TEST_SUITE_P(Restore, PowerCycle,
                         ::testing::Combine(::testing::Values("last", "initial"), ::testing::Bool()));

}  // namespace
}  // namespace korvane::gatewaytest
