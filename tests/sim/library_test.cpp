// The library core against the simulator, over the pseudo-terminal: every
// channel operation, and what each fault does to its status.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "korvane/korvane.hpp"
#include "sim/simulator.h"

namespace korvane::sim {
namespace {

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

class Library : public ::testing::Test {
 protected:
  explicit Library(BusConfig config = Bench())
      : sim_(std::move(config)), port_(Port::ComDeviceOpener(sim_.device_path())) {}
  void SetUp() override { ASSERT_EQ(port_.InitPort(1, 9600), 0) << port_.open_error(); }

  Simulator sim_;
  korvane::Port port_;
};

TEST_F(Library, ReadsEveryInput) {
  std::int32_t a = 1;
  float value = 0;
  EXPECT_EQ(korvane::ADIn(port_, a, 3, value), StatusOk);
  EXPECT_EQ(value, 1536.0f);

  std::int32_t values[8] = {};
  EXPECT_EQ(korvane::AD8In(port_, a, values), StatusOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], 512 * i) << i;

  std::int32_t state = -1;
  EXPECT_EQ(korvane::DigIn(port_, a, 3, state), StatusOk);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(korvane::DigInExt(port_, a, 3, state), StatusOk);
  EXPECT_EQ(state, 0);

  std::int32_t bits = -1;
  EXPECT_EQ(korvane::Dig4In(port_, a, bits), StatusOk);
  EXPECT_EQ(bits, 5);
  EXPECT_EQ(korvane::Dig16In(port_, a, bits), StatusOk);
  EXPECT_EQ(bits, 0x1234);

  std::int32_t h = -7;
  EXPECT_EQ(korvane::Dig16In(port_, h, bits), StatusOk);
  EXPECT_EQ(bits, 0xBEEF);
  EXPECT_EQ(korvane::Dig4In(port_, h, bits), StatusOk);
  EXPECT_EQ(bits, 0xC);
  EXPECT_EQ(korvane::ADIn(port_, h, 5, value), StatusOk);
  EXPECT_EQ(value, 4095.0f);
  EXPECT_EQ(h, -7);
  EXPECT_EQ(a, 1);
}

TEST_F(Library, SetsOutputsTheSimulatorRemembers) {
  std::int32_t a = 1;
  EXPECT_EQ(korvane::DAOut(port_, a, 0, 47.0f), StatusOk);
  EXPECT_EQ(korvane::DAOut(port_, a, 7, -5.0f), StatusOk);
  EXPECT_EQ(korvane::DAOut(port_, a, 2, 2.5f), StatusOk);  // half to even
  EXPECT_EQ(korvane::DigOut(port_, a, 7, 1), StatusOk);
  EXPECT_EQ(korvane::DigOut(port_, a, 18, 1), StatusOk);
  EXPECT_EQ(korvane::DigOut(port_, a, 31, 1), StatusOk);
  EXPECT_EQ(sim_.analog_output(1, 0), 47);
  EXPECT_EQ(sim_.analog_output(1, 7), -5);
  EXPECT_EQ(sim_.analog_output(1, 2), 2);
  EXPECT_TRUE(sim_.digital_output(1, 7));
  EXPECT_TRUE(sim_.digital_output(1, 18));
  EXPECT_TRUE(sim_.digital_output(1, 31));
  EXPECT_FALSE(sim_.digital_output(1, 16));
}

TEST_F(Library, ChannelsAModuleLacksAreModuleErrors) {
  std::int32_t a = 1;
  float value = 0;
  EXPECT_EQ(korvane::ADIn(port_, a, 8, value), StatusModuleError);
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(a, -1);
  a = 1;
  EXPECT_EQ(korvane::DAOut(port_, a, 8, 1.0f), StatusModuleError);
  a = 1;
  EXPECT_EQ(korvane::DigOut(port_, a, 32, 1), StatusModuleError);
  a = 1;
  std::int32_t state = 0;
  EXPECT_EQ(korvane::DigIn(port_, a, 99, state), StatusModuleError);
}

struct FaultStatus {
  const char* name;
  Faults faults;
  LineTiming line;
  std::int32_t status;
};

class LibraryUnderFaults : public ::testing::TestWithParam<FaultStatus> {};

TEST_P(LibraryUnderFaults, GetTheStatusTheFaultCalls) {
  BusConfig config = Bench();
  config.modules[0].faults = GetParam().faults;
  config.line = GetParam().line;
  Simulator sim(config);
  korvane::Port port(Port::ComDeviceOpener(sim.device_path()));
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  std::int32_t a = 1;
  float value = 0;
  EXPECT_EQ(korvane::ADIn(port, a, 3, value), GetParam().status);
  if (GetParam().status == StatusOk) {
    EXPECT_EQ(value, 1536.0f);
    EXPECT_EQ(korvane::DigOut(port, a, 20, 1), StatusOk);
    EXPECT_TRUE(sim.digital_output(1, 20));
  }
  // The other module answers whatever module 1 does, once a late reply
  // has come and gone (the library drops it as stale input).
  if (GetParam().status != StatusOk) std::this_thread::sleep_for(std::chrono::milliseconds(700));
  {
    std::int32_t h = -7;
    std::int32_t bits = 0;
    EXPECT_EQ(korvane::Dig16In(port, h, bits), StatusOk);
    EXPECT_EQ(bits, 0xBEEF);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LibraryUnderFaults,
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

TEST(LibraryHangUp, MidReplyFailsTheCallAndLaterCallsDoNotHang) {
  BusConfig config = Bench();
  config.faults.hangup_after = 3;
  Simulator sim(config);
  korvane::Port port(Port::ComDeviceOpener(sim.device_path()));
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  std::int32_t a = 1;
  float value = 0;
  auto start = std::chrono::steady_clock::now();
  std::int32_t status = korvane::ADIn(port, a, 3, value);
  EXPECT_TRUE(status == StatusBadReply || status == StatusNoReply) << status;
  EXPECT_EQ(value, -1.0f);
  a = 1;
  std::int32_t bits = 0;
  EXPECT_NE(korvane::Dig4In(port, a, bits), StatusOk);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 8.0);
}

}  // namespace
}  // namespace korvane::sim
