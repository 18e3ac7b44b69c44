// SPDX-License-Identifier: MIT
// The library core against the simulator, over the pseudo-terminal: every
// channel operation, and what each fault does to its status.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvane/korvane.hpp"
#include "sim/simulator.h"

namespace korvane::sim {
namespace {

// Runs the library's channel calls through a Port opened on the simulator's pseudo-terminal, so
// requests and replies cross a real line. Bench() supplies two modules: address 1 with default
// values and address -7 with a few of its own. Inputs are checked by what the calls return,
// outputs by asking the simulator afterwards. The fault tests build their own simulator and port,
// because the faults go into the configuration before the simulator starts.
BusConfig Bench() {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  ModuleConfig hex = ModuleConfig::Default(-7);
  hex.word16 = {0xBEEF, WordFormat::DollarHex};
  hex.word4 = {0xC, WordFormat::ZeroXHex};
  hex.analog_inputs[5] = Signal::Fixed(4095);
  config.modules.push_back(hex);
  return config;
}

// Gives a test its own simulator and an open port, so outputs set in one test don't show in
// another.
class Library : public ::testing::Test {
 protected:
  explicit Library(BusConfig config = Bench())
      : sim_(std::move(config)), port_(Port::FixedLineOpener(sim_.device_path())) {}
  // A failed assertion here keeps the test body from running on a port that never opened.
  void SetUp() override { ASSERT_EQ(port_.InitPort(1, 9600), 0) << port_.open_error(); }

  // Must stay declared before port_: members are built in this order, and port_ takes its device
  // path from sim_. Destruction runs the other way, so the port goes first.
  Simulator sim_;
  korvane::Port port_;
};

TEST_F(Library, ReadsEveryInput) {
  // A default analog input holds 512 times its channel number: 3 * 512 = 1536.
  EXPECT_EQ(korvane::ADIn(port_, 1, 3).value, 1536.0f);

  const auto ad8 = korvane::AD8In(port_, 1);
  ASSERT_EQ(ad8.status, StatusOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ad8.value[static_cast<std::size_t>(i)], 512 * i) << i;

  const auto digital = korvane::DigIn(port_, 1, 3);
  EXPECT_EQ(digital.status, StatusOk);
  EXPECT_EQ(digital.value, 1);
  const auto extended = korvane::DigInExt(port_, 1, 3);
  EXPECT_EQ(extended.status, StatusOk);
  EXPECT_EQ(extended.value, 0);

  EXPECT_EQ(korvane::Dig4In(port_, 1).value, 5);
  EXPECT_EQ(korvane::Dig16In(port_, 1).value, 0x1234);

  // Module -7 sends these two words in the $ and 0x forms, so the calls must understand both, as
  // well as a negative address.
  EXPECT_EQ(korvane::Dig16In(port_, -7).value, 0xBEEF);
  EXPECT_EQ(korvane::Dig4In(port_, -7).value, 0xC);
  const auto h = korvane::ADIn(port_, -7, 5);
  EXPECT_EQ(h.status, StatusOk);
  EXPECT_EQ(h.value, 4095.0f);
}

TEST_F(Library, SetsOutputsTheSimulatorRemembers) {
  EXPECT_EQ(korvane::DAOut(port_, 1, 0, 47.0f).status, StatusOk);
  EXPECT_EQ(korvane::DAOut(port_, 1, 7, -5.0f).status, StatusOk);
  EXPECT_EQ(korvane::DAOut(port_, 1, 2, 2.5f).status, StatusOk);  // half to even
  EXPECT_EQ(korvane::DigOut(port_, 1, 7, 1).status, StatusOk);
  EXPECT_EQ(korvane::DigOut(port_, 1, 18, 1).status, StatusOk);
  EXPECT_EQ(korvane::DigOut(port_, 1, 31, 1).status, StatusOk);
  EXPECT_EQ(sim_.analog_output(1, 0), 47);
  EXPECT_EQ(sim_.analog_output(1, 7), -5);
  EXPECT_EQ(sim_.analog_output(1, 2), 2);
  EXPECT_TRUE(sim_.digital_output(1, 7));
  EXPECT_TRUE(sim_.digital_output(1, 18));
  EXPECT_TRUE(sim_.digital_output(1, 31));
  // Channel 16 was never set. It would catch a write to 18 or 31 that landed on the wrong upper
  // channel.
  EXPECT_FALSE(sim_.digital_output(1, 16));
}

// Channels one past the end (analog 8, digital 32) and far past it (99) must come back as a module
// error, with -1 as the analog value.
TEST_F(Library, ChannelsAModuleLacksAreModuleErrors) {
  const auto analog = korvane::ADIn(port_, 1, 8);
  EXPECT_EQ(analog.status, StatusModuleError);
  EXPECT_EQ(analog.value, -1.0f);
  EXPECT_TRUE(analog.address_becomes_invalid());
  EXPECT_EQ(korvane::DAOut(port_, 1, 8, 1.0f).status, StatusModuleError);
  EXPECT_EQ(korvane::DigOut(port_, 1, 32, 1).status, StatusModuleError);
  EXPECT_EQ(korvane::DigIn(port_, 1, 99).status, StatusModuleError);
}

// One case: the faults go to module 1, the timing to the whole line, and the status is what
// reading an analog input of module 1 must give.
struct FaultStatus {
  const char* name;
  Faults faults;
  LineTiming line;
  std::int32_t status;
};

class LibraryUnderFaults : public ::testing::TestWithParam<FaultStatus> {};

// Reads from the faulty module first and then from the other one, to show that the fault neither
// changes the wrong status nor leaves the line unusable.
TEST_P(LibraryUnderFaults, GetTheStatusTheFaultCalls) {
  BusConfig config = Bench();
  config.modules[0].faults = GetParam().faults;
  config.line = GetParam().line;
  Simulator sim(config);
  korvane::Port port(Port::FixedLineOpener(sim.device_path()));
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  const auto analog = korvane::ADIn(port, 1, 3);
  EXPECT_EQ(analog.status, GetParam().status);
  if (GetParam().status == StatusOk) {
    EXPECT_EQ(analog.value, 1536.0f);
    // An output must get through the same fault, and the simulator confirms that it was really
    // set.
    EXPECT_EQ(korvane::DigOut(port, 1, 20, 1).status, StatusOk);
    EXPECT_TRUE(sim.digital_output(1, 20));
  }
  // The other module answers whatever module 1 does, once a late reply
  // has come and gone (the library drops it as stale input).
  if (GetParam().status != StatusOk) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  // For the 3500 ms reply to be past by now, the failed call and the 700 ms sleep must together
  // have taken that long, so the call needs about 2800 ms.
  const auto word = korvane::Dig16In(port, -7);
  EXPECT_EQ(word.status, StatusOk);
  EXPECT_EQ(word.value, 0xBEEF);
}

// Fields left out of the braces keep their defaults. Stray bytes, gaps and a flood still end in
// StatusOk; an error rate of 1.0 makes the module refuse, and silence or a reply later than the
// library waits gives StatusNoReply.
INSTANTIATE_TEST_SUITE_P(Faults, LibraryUnderFaults,
                         ::testing::Values(FaultStatus{"None", {}, {}, StatusOk},
                                           FaultStatus{"Paced", {}, {9600, 2}, StatusOk},
                                           FaultStatus{"Chunks", {.chunk_bytes = 2, .chunk_gap_ms = 40}, {}, StatusOk},
                                           FaultStatus{"StrayZero", {.stray_zero = true}, {}, StatusOk},
                                           FaultStatus{"Garbage", {.garbage = "\x7F\xFFz"}, {}, StatusOk},
                                           FaultStatus{"Flood", {.flood_bytes = 100000}, {}, StatusOk},
                                           FaultStatus{"ModuleError", {.error_rate = 1.0}, {}, StatusModuleError},
                                           FaultStatus{"Silent", {.silent = true}, {}, StatusNoReply},
                                           FaultStatus{"LateReply", {.delay_ms = 3500}, {}, StatusNoReply}),
                         [](const auto& info) { return std::string(info.param.name); });

// The line drops after three bytes of the reply, and the time limit covers both calls together.
TEST(LibraryHangUp, MidReplyFailsTheCallAndLaterCallsDoNotHang) {
  BusConfig config = Bench();
  config.faults.hangup_after = 3;
  Simulator sim(config);
  korvane::Port port(Port::FixedLineOpener(sim.device_path()));
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  auto start = std::chrono::steady_clock::now();
  const auto analog = korvane::ADIn(port, 1, 3);
  // Either status will do, as the host may see some of the three bytes or none before the hang-up.
  EXPECT_TRUE(analog.status == StatusBadReply || analog.status == StatusNoReply) << analog.status;
  EXPECT_EQ(analog.value, -1.0f);
  EXPECT_NE(korvane::Dig4In(port, 1).status, StatusOk);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
}

}  // namespace
}  // namespace korvane::sim
