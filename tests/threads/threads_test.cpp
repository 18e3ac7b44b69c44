// SPDX-License-Identifier: MIT
// Host threads calling libkorvane.so at once, against the module simulator.
// Each module has its own input values, so a reading that reached the wrong
// caller shows; each whole test is bounded, so a deadlock fails it instead of
// hanging the suite. Built under ThreadSanitizer by the tsan stage.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "korvane.h"
#include "module_readings.h"
#include "operations.h"
#include "sim/simulator.h"

namespace {

using namespace std::chrono_literals;
using korvane::sim::BusConfig;
using korvane::sim::DigitalSignal;
using korvane::sim::ModuleConfig;
using korvane::sim::Signal;
using korvane::sim::Simulator;
using korvane::sim::WordFormat;
using korvane::testing::AllOps;
using korvane::testing::Arguments;
using korvane::testing::CallC;
using korvane::testing::Name;
using korvane::testing::Op;
using korvane::testing::Outcome;
using korvane::testing::ReadingsOf;

constexpr int Modules = 8;

// Module k (0-based) is at address Address(k); all its inputs are its own.
std::int32_t Address(int k) { return k % 2 == 0 ? 10 + k : -(10 + k); }
std::int32_t AnalogCount(int k, int channel) { return 1000 * (k + 1) + 10 * channel + k; }
std::uint32_t Pattern(int k) { return 0xA5C3u ^ (0x1111u * static_cast<std::uint32_t>(k)); }
bool DigitalState(int k, int channel) { return ((Pattern(k) >> channel) & 1u) != 0; }
bool ExtendedState(int k, int channel) { return !DigitalState(k, channel); }
std::int32_t Word4(int k) { return k + 3; }

BusConfig Bench() {
  BusConfig config;
  for (int k = 0; k < Modules; ++k) {
    ModuleConfig m = ModuleConfig::Default(Address(k));
    for (int ch = 0; ch < 8; ++ch) m.analog_inputs[ch] = Signal::Fixed(AnalogCount(k, ch));
    for (int ch = 0; ch < 16; ++ch) {
      m.digital_inputs[ch] = DigitalSignal::Fixed(DigitalState(k, ch));
      m.extended_inputs[ch] = DigitalSignal::Fixed(ExtendedState(k, ch));
    }
    const WordFormat formats[] = {WordFormat::Decimal, WordFormat::DollarHex, WordFormat::ZeroXHex};
    m.word4 = {static_cast<std::uint32_t>(Word4(k)), formats[k % 3]};
    m.word16 = {Pattern(k), formats[(k + 1) % 3]};
    config.modules.push_back(m);
  }
  return config;
}

// Runs `body` on `threads` threads; fails the test and ends the process when
// they have not all finished within `limit` (a deadlock cannot be joined).
void RunBounded(int threads, std::chrono::seconds limit, const std::function<void(int)>& body) {
  std::mutex mutex;
  std::condition_variable finished;
  int left = threads;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      body(t);
      std::lock_guard<std::mutex> hold(mutex);
      if (--left == 0) finished.notify_all();
    });
  }
  std::unique_lock<std::mutex> hold(mutex);
  if (!finished.wait_for(hold, limit, [&] { return left == 0; })) {
    std::fprintf(stderr, "%d of %d threads still running after %lld s: deadlock\n", left, threads,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  hold.unlock();
  for (auto& thread : pool) thread.join();
}

// What one thread saw: calls, failures, and the outputs it set last.
struct Tally {
  int calls = 0;
  int bad_status = 0;
  int wrong_reading = 0;
  std::string first_problem;
  std::array<std::int32_t, 8> analog_out{};
  std::array<int, 32> digital_out{};

  void Check(bool ok_status, bool right, const std::string& what) {
    ++calls;
    if (!ok_status) ++bad_status;
    if (ok_status && !right) ++wrong_reading;
    if ((!ok_status || !right) && first_problem.empty()) first_problem = what;
  }
};

// Call number i of the thread that owns module k: the eight operations in
// turn, each over the channels; every reading must be the module's own.
void OneCall(int k, const ModuleConfig& module, int i, Tally& tally) {
  const Op op = AllOps[i % korvane::testing::OpCount];
  Arguments args{.address = Address(k), .channel = (i / 8) % 8};
  if (op == Op::DAOut) args.value = static_cast<float>(100 * k + i % 97 - 40);
  if (op == Op::DigIn || op == Op::DigInExt) args.channel = (i / 8) % 16;
  if (op == Op::DigOut) args = {.address = Address(k), .channel = (i / 8 + k) % 32, .state = (i / 64) % 2};
  const std::string what = "module " + std::to_string(k) + " call " + std::to_string(i) + " " + Name(op);
  const Outcome out = CallC(op, args);
  tally.Check(out.status == StatusOk, out.readings == ReadingsOf(module, op, args), what);
  if (op == Op::DAOut) tally.analog_out[args.channel] = static_cast<std::int32_t>(args.value);
  if (op == Op::DigOut) tally.digital_out[args.channel] = args.state;
  if (out.address != Address(k) && tally.first_problem.empty()) tally.first_problem = what + ": address changed";
}

class HostThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVANE_COM6", sim.device_path().c_str(), 1);
    ASSERT_EQ(InitPort(6, 115200), 0);
  }
  void TearDown() override { ClosePort(); }

  void ExpectAllWell(const std::vector<Tally>& tallies, int calls_each) {
    for (int k = 0; k < Modules; ++k) {
      const Tally& t = tallies[k];
      EXPECT_EQ(t.calls, calls_each) << "module " << k;
      EXPECT_EQ(t.bad_status, 0) << t.first_problem;
      EXPECT_EQ(t.wrong_reading, 0) << t.first_problem;
      EXPECT_EQ(t.first_problem, "");
    }
  }

  // Each module's outputs are what its own thread set last.
  void ExpectOutputsOfEachThread(const std::vector<Tally>& tallies) {
    for (int k = 0; k < Modules; ++k) {
      for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(sim.analog_output(Address(k), ch), tallies[k].analog_out[ch]);
      for (int ch = 0; ch < 32; ++ch)
        EXPECT_EQ(sim.digital_output(Address(k), ch), tallies[k].digital_out[ch] == 1) << k << " " << ch;
    }
  }

  const BusConfig bench = Bench();
  Simulator sim{bench};
};

TEST_F(HostThreads, EightThreadsOnEightModulesEachGetOnlyTheirOwnReadings) {
  constexpr int CallsEach = 1300;  // 10 400 calls in all
  std::vector<Tally> tallies(Modules);
  RunBounded(Modules, 300s, [&](int k) {
    for (int i = 0; i < CallsEach; ++i) OneCall(k, bench.modules[k], i, tallies[k]);
  });
  ExpectAllWell(tallies, CallsEach);
  ExpectOutputsOfEachThread(tallies);
  EXPECT_EQ(sim.frames_received(), static_cast<std::uint64_t>(Modules) * CallsEach);
}

TEST_F(HostThreads, ClosePortAndInitPortFromAnotherThreadNeverBreakACall) {
  // Every call reopens a port that another thread closed in the meantime, so
  // all of them still succeed, each with its own module's reading.
  constexpr int CallsEach = 300;
  std::vector<Tally> tallies(Modules);
  std::atomic<bool> done{false};
  std::atomic<int> reopens{0};
  std::atomic<int> init_failures{0};
  std::thread closer([&] {
    while (!done) {
      ClosePort();
      std::this_thread::sleep_for(200us);
      if (InitPort(6, 115200) != 0) ++init_failures;
      ++reopens;
      std::this_thread::sleep_for(300us);
    }
  });
  RunBounded(Modules, 300s, [&](int k) {
    for (int i = 0; i < CallsEach; ++i) OneCall(k, bench.modules[k], i, tallies[k]);
  });
  done = true;
  closer.join();
  ExpectAllWell(tallies, CallsEach);
  ExpectOutputsOfEachThread(tallies);
  EXPECT_EQ(init_failures, 0);
  EXPECT_GT(reopens, 0);
}

// Runs the C host (a second process) on the same port; its output.
std::string RunSecondHost() {
  return korvane::testing::CommandOutput(std::string(KORVANE_C_HOST) + " 6 115200 10 0 2>&1");
}

TEST_F(HostThreads, SecondProcessIsRefusedWhileTheHoldersExchangesGoOn) {
  std::vector<Tally> tallies(Modules);
  std::atomic<bool> done{false};
  std::atomic<int> tries{0};
  std::vector<std::string> refused_with;
  std::thread second([&] {
    for (int i = 0; i < 5; ++i) {
      refused_with.push_back(RunSecondHost());
      ++tries;
    }
    done = true;
  });
  // Two holder threads keep exchanging for as long as the other process tries.
  RunBounded(2, 300s, [&](int k) {
    for (int i = 0; !done || i < 64; ++i) OneCall(k, bench.modules[k], i, tallies[k]);
  });
  second.join();
  EXPECT_EQ(tries, 5);
  for (const std::string& output : refused_with) EXPECT_EQ(output, "init -1\n");
  for (int k = 0; k < 2; ++k) {
    EXPECT_GE(tallies[k].calls, 64);
    EXPECT_EQ(tallies[k].bad_status, 0) << tallies[k].first_problem;
    EXPECT_EQ(tallies[k].wrong_reading, 0) << tallies[k].first_problem;
  }
  // Once the holder lets go, the other process gets the port.
  ClosePort();
  EXPECT_EQ(RunSecondHost(), "init 0\nadin 0 1000.0\n");
}

}  // namespace
