// SPDX-License-Identifier: MIT
// A host that passes a null pointer: every pointer of every channel
// operation, null in turn. Each call returns StatusInvalidArgument with
// nothing sent, nothing written through the other pointers and, with no port
// open, the port left closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <string>

#include "korvane.h"
#include "sim/simulator.h"

namespace {

using korvane::sim::BusConfig;
using korvane::sim::ModuleConfig;
using korvane::sim::Simulator;

constexpr std::int32_t Sentinel = -7;

// The variables a call may write through; all Sentinel before it.
struct Targets {
  std::int32_t address = 1;
  float value = static_cast<float>(Sentinel);
  std::array<std::int32_t, 8> values{Sentinel, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel, Sentinel};
  std::int32_t word = Sentinel;

  bool Untouched() const {
    for (const std::int32_t v : values)
      if (v != Sentinel) return false;
    return address == 1 && value == static_cast<float>(Sentinel) && word == Sentinel;
  }
};

struct NullCase {
  const char* what;
  std::function<std::int32_t(Targets&)> call;
};

const NullCase Cases[] = {
    {"ADIn address", [](Targets& t) { return ADIn(nullptr, 3, &t.value); }},
    {"ADIn value", [](Targets& t) { return ADIn(&t.address, 3, nullptr); }},
    {"AD8In address", [](Targets& t) { return AD8In(nullptr, t.values.data()); }},
    {"AD8In values", [](Targets& t) { return AD8In(&t.address, nullptr); }},
    {"DAOut address", [](Targets&) { return DAOut(nullptr, 0, 47.0f); }},
    {"DigIn address", [](Targets& t) { return DigIn(nullptr, 2, &t.word); }},
    {"DigIn state", [](Targets& t) { return DigIn(&t.address, 2, nullptr); }},
    {"DigInExt address", [](Targets& t) { return DigInExt(nullptr, 5, &t.word); }},
    {"DigInExt state", [](Targets& t) { return DigInExt(&t.address, 5, nullptr); }},
    {"Dig4In address", [](Targets& t) { return Dig4In(nullptr, &t.word); }},
    {"Dig4In bits", [](Targets& t) { return Dig4In(&t.address, nullptr); }},
    {"Dig16In address", [](Targets& t) { return Dig16In(nullptr, &t.word); }},
    {"Dig16In bits", [](Targets& t) { return Dig16In(&t.address, nullptr); }},
    {"DigOut address", [](Targets&) { return DigOut(nullptr, 7, 1); }},
};

BusConfig OneModule() {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  return config;
}

class NullPointers : public ::testing::Test {
 protected:
  void SetUp() override { setenv("KORVANE_COM8", sim.device_path().c_str(), 1); }
  void TearDown() override { ClosePort(); }
  Simulator sim{OneModule()};
};

TEST_F(NullPointers, AreRefusedWithNothingSentOrWritten) {
  ASSERT_EQ(InitPort(8, 115200), 0);
  for (const NullCase& c : Cases) {
    Targets t;
    const std::uint64_t frames = sim.frames_received();
    EXPECT_EQ(c.call(t), StatusInvalidArgument) << c.what;
    EXPECT_TRUE(t.Untouched()) << c.what;
    EXPECT_EQ(sim.frames_received(), frames) << c.what << ": a frame was sent";
  }
  // The line is as it was: the next call gets its own reply.
  Targets t;
  EXPECT_EQ(ADIn(&t.address, 0, &t.value), StatusOk);
}

TEST_F(NullPointers, LeaveAClosedPortClosed) {
  ASSERT_EQ(InitPort(8, 115200), 0);
  ASSERT_EQ(ClosePort(), 0);
  for (const NullCase& c : Cases) {
    Targets t;
    EXPECT_EQ(c.call(t), StatusInvalidArgument) << c.what;
  }
  // Nobody holds the device: another opener gets its lock at once.
  const int fd = ::open(sim.device_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "a refused call opened the port";
  ::close(fd);
}

}  // namespace
