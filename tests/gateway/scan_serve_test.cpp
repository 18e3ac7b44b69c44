// SPDX-License-Identifier: MIT
// From a new bus to a running gateway: korvane scan --write-config on
// simulated modules of different kinds, then korvane serve on the file as
// written, against a real broker.
#include <chrono>
#include <cstdio>
#include <string>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using korvane::testing::RunChild;

class ScanThenServe : public Gateway {
 protected:
  ScanThenServe() {
    // Module 1 has every channel, 2 four analog inputs and no extended
    // ones, 3 no analog or digital inputs.
    bench_.WithBus([](sim::Bus& bus) {
      sim::ModuleConfig two = sim::ModuleConfig::Default(2);
      two.analog_inputs.resize(4);
      two.extended_inputs.clear();
      bus.AddModule(two);
      sim::ModuleConfig three = sim::ModuleConfig::Default(3);
      three.analog_inputs.clear();
      three.digital_inputs.clear();
      bus.AddModule(three);
      return 0;
    });
  }
};

TEST_F(ScanThenServe, TheWrittenFileIsCheckedAndPollsExactlyWhatAnswered) {
  const std::string file = dir_ + "/scanned.toml";
  const auto started = std::chrono::steady_clock::now();
  const auto scan = RunChild({KORVANE_TOOL_PATH, "scan", "--device", bench_.device_path(), "--to", "7", "--broker",
                              "127.0.0.1:" + std::to_string(port_), "--write-config", file});
  std::printf("scan of addresses 0-7 (3 modules) with --write-config: %.2f s\n",
              Seconds(std::chrono::steady_clock::now() - started));
  ASSERT_EQ(scan.exit_code, 0) << scan.out << scan.err;

  const auto check = RunChild({KORVANE_TOOL_PATH, "serve", "--config", file, "--check"});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("module 2: ain 0/1000ms ain 1/1000ms ain 2/1000ms ain 3/1000ms din 0/1000ms din4/1000ms "
                           "din16/1000ms, outputs off"),
            std::string::npos)
      << check.out;

  gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", file},
                                       dir_ + "/gateway.log");
  ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; })) << gateway_->Output();
  EXPECT_TRUE(WaitReading("korvane/line1/1/ain/3", 1536)) << gateway_->Output();  // from ain8
  EXPECT_TRUE(WaitReading("korvane/line1/1/din16", 4660));
  EXPECT_TRUE(WaitReading("korvane/line1/2/ain/3", 1536));
  EXPECT_TRUE(WaitReading("korvane/line1/2/din/0", 0));
  EXPECT_TRUE(WaitReading("korvane/line1/3/dinx/0", 1));
  EXPECT_TRUE(WaitReading("korvane/line1/3/din4", 5));
  // What answered "ER" when it was tried is not polled: no topic of it.
  for (const std::string topic :
       {"korvane/line1/2/ain/4", "korvane/line1/2/dinx/0", "korvane/line1/3/ain/0", "korvane/line1/3/din/0"}) {
    EXPECT_EQ(Retained(topic), "Timed out\n") << topic;  // mosquitto_sub -W: nothing came
  }
}

}  // namespace
}  // namespace korvane::gatewaytest
