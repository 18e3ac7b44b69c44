// SPDX-License-Identifier: MIT
// A gateway line's RS-485 keys reach its opener: on the simulator's
// pseudo-terminal, which has no kernel RS-485 mode, the line stays closed
// with the driver's words in the log, and its neighbour without the keys polls
// on.
#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

class Rs485Line : public Gateway {};

TEST_F(Rs485Line, AModeTheDeviceLacksKeepsThatLineClosedAndSaysWhy) {
  sim::Simulator plain(Modules({1}));
  lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\nrs485 = \"kernel\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
           "[[line]]\nname = \"plain\"\ndevice = \"" +
           plain.device_path() +
           "\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  StartGateway();
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", nullptr, "port_not_open"));
  EXPECT_TRUE(WaitRetained("korvane/plain/1/ain/0", [](const std::string& payload) {
    const nlohmann::json reading = nlohmann::json::parse(payload, nullptr, false);
    return reading.is_object() && reading.value("status", "") == "ok";
  }));
  EXPECT_TRUE(WaitOutput(*gateway_,
                         "line bench: cannot open " + bench_.device_path() +
                             ": this device has no kernel RS-485 mode (TIOCGRS485 refused: Inappropriate ioctl for "
                             "device); try the rts mode",
                         std::chrono::seconds(10)))
      << gateway_->Output();
}

}  // namespace
}  // namespace korvane::gatewaytest
