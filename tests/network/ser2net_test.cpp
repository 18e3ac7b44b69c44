// SPDX-License-Identifier: MIT
// Against a real device server: ser2net, started and stopped here on
// 127.0.0.1 with a configuration written here, bridges the simulator's
// pseudo-terminal in raw mode (tcp://) or telnet(rfc2217) mode
// (rfc2217://). libkorvane.so through KORVANE_COM6=URL, and the korvane
// program with --device URL. Each test runs in its own process (one
// process-wide port).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "child_server.h"
#include "korvane.h"
#include "loopback.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testing::RunChild;

constexpr const char* Ser2netProgram = "/usr/sbin/ser2net";

korvane::sim::BusConfig OneModule() {
  korvane::sim::BusConfig config;
  config.modules.push_back(korvane::sim::ModuleConfig::Default(1));
  return config;
}

// One ser2net process serving `device` on a free port of 127.0.0.1.
class Ser2net {
 public:
  // `idle_close_s`: ser2net closes a connection idle that long (0: never).
  Ser2net(const std::string& device, const std::string& mode, int idle_close_s = 0)
      : device_(device), mode_(mode), idle_close_s_(idle_close_s) {
    char pattern[] = "/tmp/korvane-ser2net-XXXXXX";
    dir_ = mkdtemp(pattern);
    // ser2net -n that cannot bind its port keeps running and tells only
    // syslog: a port it does not listen on in time was taken.
    const int port = korvane::testing::ServeOnFreePort([&](int free) {
      port_ = static_cast<std::uint16_t>(free);
      const PortBind bind = Launch();
      return bind == PortBind::Failed && ser2net_->running() ? PortBind::Taken : bind;
    });
    EXPECT_NE(port, 0) << "ser2net does not listen: " << ser2net_->Output();
  }
  ~Ser2net() {
    Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string Url() const {
    return std::string(mode_ == "raw" ? "tcp" : "rfc2217") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Starts it again on the same port.
  void Start() { ASSERT_EQ(Launch(), PortBind::Listening) << "ser2net does not listen on " << port_; }

  void Stop() {
    if (!ser2net_) return;
    ser2net_->Stop(SIGTERM, 2s);
    ser2net_.reset();  // SIGKILL when it did not end by then
  }

 private:
  using PortBind = korvane::testing::PortBind;

  PortBind Launch() {
    Stop();
    const fs::path config = dir_ / "ser2net.yaml";
    std::ofstream(config) << "connection: &korvane\n"
                          << "  accepter: " << (mode_ == "raw" ? "" : "telnet(rfc2217),") << "tcp,127.0.0.1," << port_
                          << "\n  connector: serialdev," << device_ << ",9600n81,local\n";
    if (idle_close_s_ > 0) std::ofstream(config, std::ios::app) << "  timeout: " << idle_close_s_ << "\n";
    ser2net_ = std::make_unique<korvane::testing::Process>(
        std::vector<std::string>{Ser2netProgram, "-n", "-u", "-c", config.string(), "-P", (dir_ / "pid").string()},
        (dir_ / "ser2net.log").string());
    return korvane::testing::WaitChildListens(*ser2net_, port_, 5s);
  }

  std::string device_;
  std::string mode_;
  int idle_close_s_;
  fs::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<korvane::testing::Process> ser2net_;
};

class ThroughSer2net : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access(Ser2netProgram, X_OK) != 0) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
  }
};

TEST_P(ThroughSer2net, LibkorvaneRunsEveryOperationAndReconnectsAfterARestart) {
  korvane::sim::Simulator sim(OneModule());
  Ser2net server(sim.device_path(), GetParam());
  setenv("KORVANE_COM6", server.Url().c_str(), 1);
  ASSERT_EQ(InitPort(6, 9600), 0);
  int32_t address = 1;
  float value = 0;
  int32_t values[8] = {};
  int32_t bits = 0;
  EXPECT_EQ(ADIn(&address, 3, &value), StatusOk);
  EXPECT_EQ(value, 1536.0f);
  EXPECT_EQ(AD8In(&address, values), StatusOk);
  EXPECT_EQ(values[7], 3584);
  EXPECT_EQ(DAOut(&address, 2, 4.5f), StatusOk);
  EXPECT_EQ(DigIn(&address, 3, &bits), StatusOk);
  EXPECT_EQ(bits, 1);
  EXPECT_EQ(DigInExt(&address, 3, &bits), StatusOk);
  EXPECT_EQ(bits, 0);
  EXPECT_EQ(Dig4In(&address, &bits), StatusOk);
  EXPECT_EQ(bits, 5);
  EXPECT_EQ(Dig16In(&address, &bits), StatusOk);
  EXPECT_EQ(bits, 0x1234);
  EXPECT_EQ(DigOut(&address, 20, 1), StatusOk);
  EXPECT_EQ(address, 1);
  EXPECT_TRUE(sim.digital_output(1, 20));

  // The device server restarts: the call that finds the connection closed
  // connects again before its frame goes out.
  server.Stop();
  server.Start();
  int32_t status = StatusNoReply;
  // ser2net may take a moment to let go of the device of the old connection.
  for (int i = 0; i < 20 && status != StatusOk; ++i) {
    status = Dig16In(&address, &bits);
    if (status != StatusOk) std::this_thread::sleep_for(100ms);
    address = 1;
  }
  EXPECT_EQ(status, StatusOk);
  EXPECT_EQ(bits, 0x1234);
  ClosePort();
}

TEST_P(ThroughSer2net, ACallAfterTheServerClosedAnIdleConnectionSucceeds) {
  // ser2net closes a connection idle for a second; the next call finds it
  // closed before its frame goes out and connects again, so it is answered.
  korvane::sim::Simulator sim(OneModule());
  Ser2net server(sim.device_path(), GetParam(), 1);
  setenv("KORVANE_COM6", server.Url().c_str(), 1);
  ASSERT_EQ(InitPort(6, 9600), 0);
  int32_t address = 1;
  float value = 0;
  ASSERT_EQ(ADIn(&address, 3, &value), StatusOk);
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(2500ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ADIn(&address, 3, &value), StatusOk) << "round " << round;
    EXPECT_EQ(value, 1536.0f);
    EXPECT_EQ(address, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  ClosePort();
}

TEST_P(ThroughSer2net, TheToolRunsEveryCommand) {
  korvane::sim::Simulator sim(OneModule());
  Ser2net server(sim.device_path(), GetParam());
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"ain", "--address", "1", "--channel", "3"}, "module 1 analog input 3: 1536\n"},
      {{"ain8", "--address", "1"}, "3584"},
      {{"aout", "--address", "1", "--channel", "0", "--value", "47"}, ""},
      {{"din", "--address", "1", "--channel", "1"}, "module 1 digital input 1: 1\n"},
      {{"dinx", "--address", "1", "--channel", "1"}, "module 1 extended digital input 1: 0\n"},
      {{"din4", "--address", "1"}, "module 1 digital inputs 0-3: 5"},
      {{"din16", "--address", "1"}, "module 1 digital inputs 0-15: 4660"},
      {{"dout", "--address", "1", "--channel", "18", "--state", "1"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {KORVANE_TOOL_PATH, c.words[0], "--device", server.Url()};
    argv.insert(argv.end(), c.words.begin() + 1, c.words.end());
    // ser2net may still be letting go of the device of the previous run.
    korvane::testing::ChildResult run;
    for (int i = 0; i < 20; ++i) {
      run = RunChild(argv);
      if (run.exit_code == 0) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(run.exit_code, 0) << c.words[0] << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << c.words[0] << ": " << run.out;
  }
  EXPECT_EQ(sim.analog_output(1, 0), 47);
  EXPECT_TRUE(sim.digital_output(1, 18));
}

INSTANTIATE_TEST_SUITE_P(Network, ThroughSer2net, ::testing::Values("raw", "rfc2217"),
                         [](const auto& info) { return std::string(info.param); });

TEST(ToolUrl, AMalformedUrlIsRefusedInWords) {
  const auto run =
      RunChild({KORVANE_TOOL_PATH, "ain", "--device", "tcp://127.0.0.1", "--address", "1", "--channel", "0"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("cannot open tcp://127.0.0.1: no port"), std::string::npos) << run.err;
}

}  // namespace
