// SPDX-License-Identifier: MIT
// The gateway's counters on a clock of the test's own: the reply times'
// median and p95 over the last minute, the hour's counts of each status as
// it rolls on, the line's rate and busy fraction, opens and losses, output
// results by source, and that neither time nor hostile input (addresses and
// function codes nobody configured) makes it hold more.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/gateway.h"
#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/statistics.h"
#include "korvane/korvane.h"
#include "sim/simulator.h"

namespace korvane::cli::serve {
namespace {

using namespace std::chrono_literals;
using figures::StatusIndex;

// Two lines: "plant" with modules 1 (ain 0, outputs dout 0-3) and 2
// (din16), "yard" with module 7.
Config TwoLines() {
  return ParseConfig(
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/null\"\ntimeout = 200\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\noutputs = [\"dout 0-3\"]\n"
      "[[line.module]]\naddress = 2\nread = [\"din16 every 1s\"]\n"
      "[[line]]\nname = \"yard\"\ndevice = \"/dev/null\"\n"
      "[[line.module]]\naddress = 7\nread = [\"din 0 every 1s\"]\n",
      "plant.toml");
}

class FakeTime {
 public:
  Statistics::Clock clock() {
    return [this] { return Statistics::Now{steady, wall}; };
  }
  void Advance(std::chrono::nanoseconds by) {
    steady += by;
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1800000000)};
};

const figures::Module& ModuleOf(const Snapshot& s, std::size_t line, std::size_t module) {
  return s.lines.at(line).modules.at(module);
}

TEST(Statistics, ReplyTimesMedianAndP95OverTheLastMinute) {
  FakeTime time;
  Statistics stats(TwoLines(), time.clock());
  // 1 ms .. 100 ms, one each, spread over 50 s; silence is no reply time.
  for (int ms = 1; ms <= 100; ++ms) {
    stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, std::chrono::milliseconds(ms));
    stats.Exchange(0, 1, korvane::Op::ADIn, StatusNoReply, 200ms);
    time.Advance(500ms);
  }
  Snapshot s = stats.Snapshot();
  const figures::Module& m = ModuleOf(s, 0, 0);
  ASSERT_TRUE(m.reply_median_s && m.reply_p95_s);
  EXPECT_NEAR(*m.reply_median_s, 0.050, 0.005);
  EXPECT_NEAR(*m.reply_p95_s, 0.095, 0.0095);
  EXPECT_EQ(m.last_answer, time.wall - 500ms);
  EXPECT_FALSE(ModuleOf(s, 0, 1).reply_median_s) << "a module with no replies has no reply time";

  // A minute later only the newest slot's replies are left; then none.
  time.Advance(20s);
  s = stats.Snapshot();
  ASSERT_TRUE(ModuleOf(s, 0, 0).reply_median_s);
  EXPECT_GT(*ModuleOf(s, 0, 0).reply_median_s, 0.060) << "the oldest replies left the window first";
  time.Advance(60s);
  s = stats.Snapshot();
  EXPECT_FALSE(ModuleOf(s, 0, 0).reply_median_s);
  EXPECT_FALSE(ModuleOf(s, 0, 0).reply_p95_s);
  EXPECT_TRUE(ModuleOf(s, 0, 0).last_answer) << "the last answer stays once the window is empty";
}

TEST(Statistics, TheHoursCountsRollOver) {
  FakeTime time;
  Statistics stats(TwoLines(), time.clock());
  // One ok and one no reply a minute for 90 minutes, and one module error
  // in the first minute only.
  stats.Exchange(0, 2, korvane::Op::Dig16In, StatusModuleError, 5ms);
  for (int minute = 0; minute < 90; ++minute) {
    stats.Exchange(0, 2, korvane::Op::Dig16In, StatusOk, 5ms);
    stats.Exchange(0, 2, korvane::Op::Dig16In, StatusNoReply, 200ms);
    if (minute == 30) {
      const Snapshot now = stats.Snapshot();
      const auto& hour = ModuleOf(now, 0, 1).last_hour;
      EXPECT_EQ(hour[StatusIndex(StatusOk)], 31u);
      EXPECT_EQ(hour[StatusIndex(StatusModuleError)], 1u);
    }
    time.Advance(1min);
  }
  const Snapshot s = stats.Snapshot();
  const auto& hour = ModuleOf(s, 0, 1).last_hour;
  EXPECT_EQ(hour[StatusIndex(StatusOk)], 59u) << "the 60 slots: 59 full minutes and the one just begun";
  EXPECT_EQ(hour[StatusIndex(StatusNoReply)], 59u);
  EXPECT_EQ(hour[StatusIndex(StatusModuleError)], 0u) << "gone after an hour";
  // Since the start, by operation: nothing rolls away.
  const figures::Operation& op = ModuleOf(s, 0, 1).operations.at(0);
  EXPECT_EQ(op.op, korvane::Op::Dig16In);
  EXPECT_EQ(op.exchanges[StatusIndex(StatusOk)], 90u);
  EXPECT_EQ(op.exchanges[StatusIndex(StatusModuleError)], 1u);
  EXPECT_EQ(op.count, 181u);
}

TEST(Statistics, LineRateAndBusyFractionOverTheLastMinute) {
  FakeTime time;
  Statistics stats(TwoLines(), time.clock());
  // Twenty exchanges of 100 ms in 10 s: 2 a second, the line busy a fifth of the time.
  for (int i = 0; i < 20; ++i) {
    stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, 100ms);
    time.Advance(500ms);
  }
  Snapshot s = stats.Snapshot();
  EXPECT_NEAR(s.lines[0].exchanges_per_second, 2.0, 0.01);
  EXPECT_NEAR(s.lines[0].busy_fraction, 0.2, 0.001);
  EXPECT_NEAR(s.lines[0].busy_seconds, 2.0, 1e-9);
  EXPECT_EQ(s.lines[1].exchanges_per_second, 0.0) << "the other line did nothing";
  EXPECT_NEAR(s.uptime_s, 10.0, 1e-9);

  time.Advance(2min);
  s = stats.Snapshot();
  EXPECT_EQ(s.lines[0].exchanges_per_second, 0.0);
  EXPECT_EQ(s.lines[0].busy_fraction, 0.0);
  EXPECT_NEAR(s.lines[0].busy_seconds, 2.0, 1e-9) << "the total stays";
  EXPECT_EQ(s.lines[0].exchanges, 20u);
}

TEST(Statistics, HistogramBucketsFromAMillisecondToTheTimeout) {
  const struct {
    std::uint32_t timeout_ms;
    std::vector<double> bounds;
  } cases[] = {
      {200, {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2}},
      {500, {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5}},
      {750, {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 0.75}},
      {1, {0.001}},
      {60000, {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 60}},
  };
  for (const auto& c : cases) EXPECT_EQ(figures::BucketBounds(c.timeout_ms), c.bounds) << c.timeout_ms;

  FakeTime time;
  Statistics stats(TwoLines(), time.clock());
  // On a bound counts in it; past the timeout, beyond the last.
  for (const auto d : {1ms, 5ms, 6ms, 200ms, 260ms}) stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, d);
  const Snapshot s = stats.Snapshot();
  const figures::Operation& op = ModuleOf(s, 0, 0).operations.at(0);
  const std::vector<std::uint64_t> buckets(op.buckets.begin(), op.buckets.begin() + 9);
  EXPECT_EQ(buckets, (std::vector<std::uint64_t>{1, 0, 1, 1, 0, 0, 0, 1, 1}));
  EXPECT_NEAR(op.seconds, 0.472, 1e-9);
}

TEST(Statistics, OpensLossesAndReopens) {
  const struct {
    std::vector<bool> events;
    bool open;
    std::uint64_t reopens, losses;
  } cases[] = {
      {{true}, true, 0, 0},
      {{true, true, true}, true, 0, 0},
      {{false}, false, 0, 1},              // cannot open at the start
      {{false, false, true}, true, 1, 1},  // the same failure again is no new loss
      {{true, false, true, false, true}, true, 2, 2},
  };
  for (const auto& c : cases) {
    Statistics stats(TwoLines());
    for (const bool open : c.events) stats.LineOpen(1, open);
    const Snapshot s = stats.Snapshot();
    EXPECT_EQ(s.lines[1].open, c.open);
    EXPECT_EQ(s.lines[1].reopens, c.reopens);
    EXPECT_EQ(s.lines[1].losses, c.losses);
    EXPECT_FALSE(s.lines[0].open) << "never opened";
  }
}

TEST(Statistics, OutputsBySourceAndResult) {
  Statistics stats(TwoLines());
  stats.Output(0, SetOrigin::Message, {"", StatusOk, 1});
  stats.Output(0, SetOrigin::Modbus, {"", StatusNoReply, 1});
  stats.Output(0, SetOrigin::Web, {"it waited too long", StatusOk, 1});
  stats.OutputsRefused(0, SetOrigin::Modbus, 3);
  stats.Output(0, SetOrigin::Safe, {"", StatusOk, 0});  // the gateway's own: no request
  stats.Output(0, SetOrigin::Restore, {"", StatusOk, 0});
  const Snapshot s = stats.Snapshot();
  const auto& out = s.lines[0].outputs;
  const auto at = [&](figures::Source source, std::size_t result) {
    return out[static_cast<std::size_t>(source)][result];
  };
  EXPECT_EQ(at(figures::Source::Mqtt, StatusIndex(StatusOk)), 1u);
  EXPECT_EQ(at(figures::Source::Modbus, StatusIndex(StatusNoReply)), 1u);
  EXPECT_EQ(at(figures::Source::Modbus, figures::ResultRefused), 3u);
  EXPECT_EQ(at(figures::Source::Web, figures::ResultRefused), 1u);
  std::uint64_t all = 0;
  for (const auto& by_source : out)
    for (const std::uint64_t n : by_source) all += n;
  EXPECT_EQ(all, 6u);
  EXPECT_EQ(figures::ResultKey(figures::ResultRefused), "refused");
  EXPECT_EQ(figures::ResultKey(StatusIndex(StatusNoReply)), "no_reply");
}

TEST(Statistics, HostileInputMakesNoSeriesAndNoMemory) {
  FakeTime time;
  Statistics stats(TwoLines(), time.clock());
  stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, 1ms);  // the first touch of each slot is in place already
  (void)stats.Snapshot();
  const std::size_t before = mallinfo2().uordblks;
  std::uint32_t seed = 1;
  for (int i = 0; i < 200000; ++i) {
    seed = seed * 1103515245u + 12345u;
    const auto address = static_cast<std::int32_t>(seed >> 8 & 0x1FF) - 128;  // -128 .. 383
    const auto op = static_cast<korvane::Op>(seed >> 20 & 7);
    const auto status = static_cast<std::int32_t>(seed >> 24 & 15) - 8;  // unknown ones too
    stats.Exchange(seed & 1, address, op, status, std::chrono::microseconds(seed >> 12 & 0xFFFFF));
    stats.Availability(seed & 3, address, (seed & 4) != 0);
    stats.ModbusRequest(0, static_cast<std::uint8_t>(seed >> 16), static_cast<std::uint8_t>(seed >> 4));
    stats.LineOpen(seed & 3, (seed & 8) != 0);
    time.Advance(std::chrono::milliseconds((seed >> 28) * 16));  // some 7 hours in all
  }
  EXPECT_EQ(mallinfo2().uordblks, before) << "the hooks allocate nothing";

  const Snapshot s = stats.Snapshot();
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].modules.size(), 2u);
  EXPECT_EQ(s.lines[1].modules.size(), 1u);
  EXPECT_EQ(ModuleOf(s, 0, 0).operations.size(), 2u) << "ain and dout, the configured ones";
  EXPECT_EQ(ModuleOf(s, 0, 1).operations.size(), 1u);
  EXPECT_EQ(s.lines[0].exchanges + s.lines[1].exchanges, 200001u) << "every exchange counts for its line";
  std::uint64_t modbus = 0;
  for (const auto& row : s.lines[0].modbus_requests)
    for (const std::uint64_t n : row) modbus += n;
  EXPECT_EQ(modbus, 200000u) << "any function code lands in its row or in other";
  EXPECT_EQ(figures::FunctionKey(figures::FunctionIndex(0x42)), "other");
  EXPECT_EQ(figures::ExceptionKey(figures::ExceptionIndex(0)), "none");
  EXPECT_EQ(figures::StatusKey(StatusIndex(-99)), "unknown");
  // The bound as figures: what a line, a module and an operation cost.
  const auto bytes = [](int modules, const char* reads) {
    std::string file = "[[line]]\nname = \"l\"\ndevice = \"/dev/null\"\n";
    for (int m = 0; m < modules; ++m) {
      file += "[[line.module]]\naddress = " + std::to_string(m) + "\nread = [" + reads + "]\n";
    }
    return Statistics::FootprintBytes(ParseConfig(file, "f.toml"));
  };
  const std::size_t one = bytes(1, "\"ain 0 every 1s\"");
  const std::size_t module = bytes(2, "\"ain 0 every 1s\"") - one;
  const std::size_t op = (bytes(2, "\"ain 0 every 1s\", \"din16 every 1s\"") - one - module) / 2;
  std::printf("collector: %zu bytes for this configuration; a line %zu, a module %zu, an operation %zu more\n",
              Statistics::FootprintBytes(TwoLines()), one - module - op, module - op, op);
}

}  // namespace
}  // namespace korvane::cli::serve

namespace korvane::cli::serve {
namespace {

// The hooks in place: a gateway on a simulated line where module 1 answers
// and module 3 is silent, no broker to be had, a set through the broker's path.
TEST(StatisticsOfAGateway, CountsTheLinesExchangesAvailabilityAndOutputs) {
  sim::BusConfig bus;
  bus.modules.push_back(sim::ModuleConfig::Default(1));
  sim::Simulator simulator(bus);
  // A port nobody listens on: the broker stays away, the polling goes on.
  const Config config = ParseConfig(
      "[broker]\nhost = \"127.0.0.1\"\nport = 1\n"
      "[[line]]\nname = \"bench\"\ndevice = \"" +
          simulator.device_path() +
          "\"\ntimeout = 100\n"
          "[[line.module]]\naddress = 1\nread = [\"ain 0 every 50ms\"]\n"
          "outputs = [\"dout 0-3\"]\n"
          "[[line.module]]\naddress = 3\nread = [\"din 0 every 50ms\"]\n",
      "bench.toml");
  Gateway gateway(config, [](const std::string&) {});
  ASSERT_EQ(gateway.Start(), 0);
  const auto wait_for = [&](auto ok) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok(gateway.statistics().Snapshot())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for([](const Snapshot& s) {
    return s.lines[0].open && s.lines[0].modules[0].up && s.lines[0].modules[0].reply_median_s &&
           s.lines[0].modules[1].last_hour[StatusIndex(StatusNoReply)] >= 2;
  }));
  gateway.Route("korvane/bench/1/dout/2/set", "1");
  gateway.Route("korvane/bench/3/dout/2/set", "1");  // no such output: refused before the line
  EXPECT_TRUE(wait_for([](const Snapshot& s) {
    return s.lines[0].outputs[static_cast<std::size_t>(figures::Source::Mqtt)][StatusIndex(StatusOk)] == 1;
  }));
  gateway.Stop();
  const Snapshot s = gateway.statistics().Snapshot();
  const figures::Line& line = s.lines[0];
  EXPECT_FALSE(s.mqtt_connected);
  EXPECT_EQ(s.mqtt_published, 0u);
  EXPECT_FALSE(line.modules[1].up);
  EXPECT_FALSE(line.modules[1].last_answer);
  EXPECT_EQ(line.modules[0].operations.at(1).op, korvane::Op::DigOut);
  EXPECT_EQ(line.modules[0].operations.at(1).exchanges[StatusIndex(StatusOk)], 1u);
  EXPECT_GT(line.busy_seconds, 0.0);
  EXPECT_GT(line.exchanges, 3u);
  EXPECT_EQ(line.reopens, 0u);
}

}  // namespace
}  // namespace korvane::cli::serve

namespace korvane::cli::serve {
namespace {

// A reload that drops a line and adds two: the line that stays keeps its
// counts, the first added one takes the dropped one's place from nothing,
// the second a new place; each place's calls count for its own line only.
TEST(StatisticsOfAReload, AnAddedLineStartsEmptyInAFreePlaceAndTheOthersKeepTheirs) {
  const Config before = TwoLines();
  Statistics stats(before);
  stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, 30ms);
  stats.Exchange(1, 7, korvane::Op::DigIn, StatusOk, 30ms);
  stats.LineOpen(1, true);
  const Config after = ParseConfig(
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/null\"\ntimeout = 200\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\"]\noutputs = [\"dout 0-3\"]\n"
      "[[line.module]]\naddress = 2\nread = [\"din16 every 1s\"]\n"
      "[[line]]\nname = \"dock\"\ndevice = \"/dev/ttyS1\"\n"
      "[[line.module]]\naddress = 7\nread = [\"din 0 every 1s\"]\n"
      "[[line]]\nname = \"gate\"\ndevice = \"/dev/ttyS2\"\n"
      "[[line.module]]\naddress = 3\nread = [\"ain 0 every 1s\"]\n",
      "plant.toml");
  stats.Reconfigure(1, nullptr);                             // yard goes
  stats.Exchange(1, 7, korvane::Op::DigIn, StatusOk, 30ms);  // late: no module any more
  ASSERT_EQ(stats.AddLine(after.lines[1]), 1u) << "dock takes yard's place";
  ASSERT_EQ(stats.AddLine(after.lines[2]), 2u) << "no place free: gate takes a new one";
  stats.Exchange(1, 7, korvane::Op::DigIn, StatusNoReply, 30ms);
  stats.Exchange(2, 3, korvane::Op::ADIn, StatusOk, 30ms);
  stats.Availability(2, 3, true);

  const Snapshot s = stats.Snapshot();
  ASSERT_EQ(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[0].name, "plant");
  EXPECT_EQ(s.lines[0].modules[0].operations[0].exchanges[StatusIndex(StatusOk)], 1u) << "kept";
  const figures::Line& dock = s.lines[1];
  EXPECT_EQ(dock.name, "dock");
  EXPECT_EQ(dock.device, "/dev/ttyS1");
  EXPECT_TRUE(dock.running);
  EXPECT_FALSE(dock.open) << "yard's open is not dock's";
  EXPECT_EQ(dock.exchanges, 1u) << "none of yard's";
  ASSERT_EQ(dock.modules.size(), 1u);
  EXPECT_EQ(dock.modules[0].operations[0].exchanges[StatusIndex(StatusOk)], 0u);
  EXPECT_EQ(dock.modules[0].operations[0].exchanges[StatusIndex(StatusNoReply)], 1u);
  EXPECT_EQ(s.lines[2].name, "gate");
  ASSERT_EQ(s.lines[2].modules.size(), 1u);
  EXPECT_TRUE(s.lines[2].modules[0].up);

  const std::string text = RenderMetrics(s);
  EXPECT_NE(text.find("korvane_module_up{line=\"gate\",module=\"3\"} 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("line=\"yard\""), std::string::npos) << text;
}

// Lines that come and go while the lines' threads count and readers take
// snapshots: no place points at freed memory (run under tsan and asan), and
// the places never outgrow the most lines configured at once.
TEST(StatisticsOfAReload, LinesComeAndGoUnderConcurrentCountsAndSnapshots) {
  const Config config = TwoLines();
  Statistics stats(config);
  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread counting([&] {
    while (!done) {
      stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, 1ms);
      stats.Exchange(1, 7, korvane::Op::DigIn, StatusOk, 1ms);
      stats.Availability(2, 7, true);
      ++passes;
    }
  });
  std::thread reading([&] {
    while (!done) (void)stats.Snapshot();
  });
  // The lines' churn goes on until the counting thread has run beside it a while.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; (i < 200 || passes < 100) && std::chrono::steady_clock::now() < deadline; ++i) {
    stats.Reconfigure(1, nullptr);
    EXPECT_EQ(stats.AddLine(config.lines[1]), 1u);
  }
  done = true;
  counting.join();
  reading.join();
  const Snapshot s = stats.Snapshot();
  EXPECT_EQ(s.lines.size(), 2u);
  EXPECT_GE(s.lines[0].exchanges, 100u);
}

// A reload: the modules that stay keep their counts, an added one starts
// from nothing, a removed one and a dropped line are no series any more.
TEST(StatisticsOfAReload, ModulesThatStayKeepTheirCountsTheOthersComeAndGo) {
  const Config before = TwoLines();
  Statistics stats(before);
  stats.KeepChannels(before);
  for (int i = 0; i < 3; ++i) stats.Exchange(0, 1, korvane::Op::ADIn, StatusOk, 30ms);
  stats.Exchange(0, 2, korvane::Op::Dig16In, StatusNoReply, 200ms);
  stats.Availability(0, 2, false);
  stats.LineOpen(1, true);
  stats.Reading(0, 1, "ain", 0, StatusOk, 7);
  // Module 2 goes, 9 comes, module 1 reads din too; the timeout is 50 ms
  // now; the yard line goes.
  const Config after = ParseConfig(
      "[[line]]\nname = \"plant\"\ndevice = \"/dev/null\"\ntimeout = 50\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 1s\", \"din 0 every 1s\"]\noutputs = [\"dout 0-3\"]\n"
      "[[line.module]]\naddress = 9\nread = [\"din16 every 1s\"]\n",
      "plant.toml");
  stats.Reconfigure(0, &after.lines[0]);
  stats.Reconfigure(1, nullptr);
  stats.Exchange(0, 2, korvane::Op::Dig16In, StatusNoReply, 50ms);  // an exchange of the old set, late
  stats.Exchange(0, 9, korvane::Op::Dig16In, StatusOk, 10ms);
  const Snapshot s = stats.Snapshot();
  const figures::Line& plant = s.lines[0];
  ASSERT_EQ(plant.modules.size(), 2u);
  EXPECT_EQ(plant.modules[0].address, 1);
  EXPECT_EQ(plant.modules[0].operations.size(), 3u) << "ain, din, dout";
  EXPECT_EQ(plant.modules[0].operations[0].exchanges[StatusIndex(StatusOk)], 3u) << "kept";
  EXPECT_EQ(plant.modules[0].operations[0].count, 0u) << "the histogram starts again on new bounds";
  EXPECT_EQ(plant.bounds.back(), 0.05);
  EXPECT_EQ(plant.modules[1].address, 9);
  EXPECT_EQ(plant.modules[1].operations[0].exchanges[StatusIndex(StatusOk)], 1u);
  EXPECT_EQ(plant.exchanges, 6u) << "the line counts every exchange";
  EXPECT_EQ(plant.channels.size(), 2u + 1u + 4u) << "ain 0, din 0, the word of module 9, dout 0-3";
  EXPECT_FALSE(s.lines[1].running);

  const std::string text = RenderMetrics(s);
  EXPECT_EQ(text.find("module=\"2\""), std::string::npos) << text;
  EXPECT_EQ(text.find("line=\"yard\""), std::string::npos) << text;
  EXPECT_NE(text.find("korvane_module_up{line=\"plant\",module=\"9\"} 0"), std::string::npos) << text;
  const std::vector<std::string> problems{"the MQTT broker is not connected", "line plant (/dev/null) is not open"};
  EXPECT_EQ(CheckHealth(s).problems, problems) << "the dropped line is nobody's concern";
}

}  // namespace
}  // namespace korvane::cli::serve
