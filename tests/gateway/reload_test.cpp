// SPDX-License-Identifier: MIT
// korvane serve reading its file again on SIGHUP (gateway_fixture.h): a file
// with an error is refused and the running configuration goes on; a good one
// is applied without a gap in the readings of the modules it did not change,
// restarts the reads of a changed module, starts an added one and retires a
// removed one (offline, its retained readings and discovery configs
// emptied), with the broker connection kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"
#include "raw_modbus.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::sim::Signal;
using nlohmann::json;

// One message as a subscriber saw it.
struct Seen {
  bool retained = false;  // sent at the subscription: what was there before
  double at = 0;          // when it came, s since the epoch
  std::string topic;
  std::string payload;
};

class Reload : public Gateway {
 protected:
  std::string File() const { return dir_ + "/serve.toml"; }

  // Writes `lines` (the [[line]] tables, after the broker's and Home
  // Assistant's) as the gateway's file.
  void Write(const std::string& lines) const {
    std::ofstream(File()) << BrokerSection() << "[homeassistant]\ndiscovery = true\n\n" << lines;
  }
  void Launch(const std::string& lines) {
    Write(lines);
    gateway_.reset();
    gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", File()},
                                         dir_ + "/gateway.log");
  }
  void Start(const std::string& lines) {
    Launch(lines);
    WaitOnline();
  }
  // Sends SIGHUP and waits for the log's word on it (`word`), after the
  // `count`th such word.
  bool Hup(const std::string& word, std::size_t count = 1) {
    if (!gateway_->Send(SIGHUP)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Count(gateway_->Output(), word) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static std::size_t Count(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  }

  // A subscriber on `filter` beside the test, until Seen() reads what it got.
  void Watch(const std::string& filter) {
    watcher_ = std::make_unique<Process>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", filter, "-t",
                                 "homeassistant/#", "-F", "%r %U %t %p"},
        dir_ + "/watch.log");
    std::this_thread::sleep_for(500ms);  // subscribed, the retained messages in
  }
  std::vector<Seen> Seen_() {
    watcher_->Stop(SIGTERM, 5s);
    std::vector<Seen> seen;
    std::istringstream lines(watcher_->Output());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      Seen one;
      std::string retained;
      words >> retained >> one.at >> one.topic;
      std::getline(words >> std::ws, one.payload);
      one.retained = retained == "1";
      if (!one.topic.empty()) seen.push_back(one);
    }
    return seen;
  }

  // The discovery config topics that name `state` (a reading topic's
  // beginning) among what a subscriber saw retained.
  static std::set<std::string> ConfigsOf(const std::vector<Seen>& seen, const std::string& state) {
    std::set<std::string> topics;
    for (const Seen& s : seen) {
      if (s.retained && s.topic.rfind("homeassistant/", 0) == 0 && s.payload.find("\"" + state) != std::string::npos) {
        topics.insert(s.topic);
      }
    }
    return topics;
  }

  // The longest time between two readings of `topic` that the subscriber
  // saw live, s.
  static double LongestGap(const std::vector<Seen>& seen, const std::string& topic, std::size_t* count) {
    double last = 0;
    double longest = 0;
    *count = 0;
    for (const Seen& s : seen) {
      if (s.retained || s.topic != topic) continue;
      if (*count > 0) longest = std::max(longest, s.at - last);
      last = s.at;
      ++*count;
    }
    return longest;
  }
  static bool SawLive(const std::vector<Seen>& seen, const std::string& topic, const std::string& payload) {
    return std::any_of(seen.begin(), seen.end(),
                       [&](const Seen& s) { return !s.retained && s.topic == topic && s.payload == payload; });
  }
  static std::size_t LiveOn(const std::vector<Seen>& seen, const std::set<std::string>& topics) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return !s.retained && topics.count(s.topic); });
  }

  std::unique_ptr<Process> watcher_;
};

std::string Line(const std::string& device, const std::string& modules) {
  return "[[line]]\nname = \"bench\"\ndevice = \"" + device + "\"\ntimeout = 200\n\n" + modules;
}
std::string Module(int address, const std::string& reads) {
  return "[[line.module]]\naddress = " + std::to_string(address) + "\nread = [" + reads + "]\n\n";
}

TEST_F(Reload, AFileWithAnErrorIsRefusedAndTheRunningConfigurationGoesOn) {
  Start(Line(bench_.device_path(), Module(1, "\"ain 0 every 100ms\"")));
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  const std::string started = gateway_->Output();

  // The new file's baud is wrong: the log names the file, the line and why.
  const std::string broker = BrokerSection();
  const auto line = std::count(broker.begin(), broker.end(), '\n') + 4;
  std::ofstream(File()) << broker << "[[line]]\nname = \"bench\"\ndevice = \"" << bench_.device_path()
                        << "\"\nbaud = \"fast\"\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  ASSERT_TRUE(Hup("reload refused")) << gateway_->Output();
  const std::string log = gateway_->Output();
  const std::size_t at = log.find(File() + ":" + std::to_string(line) + ":");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("baud", at), std::string::npos) << log;

  // Still polling as before, on the same connection.
  bench_.set_analog_input(1, 0, Signal::Fixed(1234));
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", 1234)) << gateway_->Output();
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_TRUE(gateway_->running());
  // One connection all along.
  EXPECT_EQ(Count(gateway_->Output(), "connected to the broker"), Count(started, "connected to the broker"));

  // The file mended, the next SIGHUP takes it.
  Write(Line(bench_.device_path(), Module(1, "\"ain 0 every 100ms\", \"ain 1 every 100ms\"")));
  ASSERT_TRUE(Hup("reload:")) << gateway_->Output();
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/1", 512)) << gateway_->Output();
}

// Another [broker] (its keep-alive) is a new gateway on the new file: the
// connection is made again and the polls go on.
TEST_F(Reload, ANewBrokerSectionStartsTheGatewayAgain) {
  Start(Line(bench_.device_path(), Module(1, "\"ain 0 every 100ms\"")));
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  keepalive_ = 7;
  Write(Line(bench_.device_path(), Module(1, "\"ain 0 every 100ms\"")));
  ASSERT_TRUE(Hup("reload: the new configuration runs")) << gateway_->Output();
  EXPECT_NE(gateway_->Output().find("reload: [broker] changed"), std::string::npos) << gateway_->Output();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Count(gateway_->Output(), "connected to the broker") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Count(gateway_->Output(), "connected to the broker"), 2u) << gateway_->Output();
  bench_.set_analog_input(1, 0, Signal::Fixed(4321));
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", 4321)) << gateway_->Output();
  EXPECT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }));
}

// An unchanged module (1) polled through the reload with no reading missed,
// a changed one (2: another channel), a removed one (3) and an added one (4).
TEST_F(Reload, KeepsWhatDidNotChangeAndAppliesTheRest) {
  sim::Simulator plant(Modules({1, 2, 3, 4}));
  // A reading that differs at every poll, so that each one is published.
  plant.set_analog_input(1, 0, Signal::Ramp(0, 4000, 4000));
  constexpr int Every = 300;  // ms, module 1's interval
  const std::string every = " every " + std::to_string(Every) + "ms\"";
  const std::string unchanged = Module(1, "\"ain 0" + every);
  Start(Line(plant.device_path(), unchanged + Module(2, "\"ain 1" + every) + Module(3, "\"ain 0" + every)));
  ASSERT_TRUE(WaitReading("korvane/bench/2/ain/1", 512));
  ASSERT_TRUE(WaitReading("korvane/bench/3/ain/0", 0));
  ASSERT_TRUE(WaitRetained("homeassistant/sensor/korvane_bench/3_ain_0/config", [](const std::string& p) {
    return !p.empty();
  })) << Client({"mosquitto_sub", "-t", "homeassistant/#", "-W", "1", "-v"});

  Watch("korvane/#");
  std::this_thread::sleep_for(1s);
  Write(Line(plant.device_path(), unchanged + Module(2, "\"ain 2" + every) + Module(4, "\"ain 3" + every)));
  ASSERT_TRUE(Hup("reload:")) << gateway_->Output();
  EXPECT_NE(gateway_->Output().find("reload: 1 module added, 1 removed, 1 changed, 1 unchanged"), std::string::npos)
      << gateway_->Output();
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/2", 1024)) << gateway_->Output();
  EXPECT_TRUE(WaitReading("korvane/bench/4/ain/3", 1536)) << gateway_->Output();
  std::this_thread::sleep_for(1500ms);
  const std::vector<Seen> seen = Seen_();

  // Module 1: every poll published, nothing said of it again.
  std::size_t readings = 0;
  const double gap = LongestGap(seen, "korvane/bench/1/ain/0", &readings);
  std::cout << "[figure] unchanged module's longest gap across the reload: " << gap * 1000 << " ms at an interval of "
            << Every << " ms (" << readings << " readings)\n";
  EXPECT_GE(readings, 5u);
  EXPECT_LT(gap, 2 * Every / 1000.0) << "a reading of the unchanged module was missed";
  const std::set<std::string> configs_1 = ConfigsOf(seen, "korvane/bench/1/");
  ASSERT_FALSE(configs_1.empty());
  EXPECT_EQ(LiveOn(seen, configs_1), 0u) << "an unchanged entity was announced again";
  EXPECT_EQ(LiveOn(seen, {"korvane/bench/1/status", "korvane/status"}), 0u);

  // Module 2: its old topic emptied, the new one read; its configs likewise.
  EXPECT_TRUE(SawLive(seen, "korvane/bench/2/ain/1", ""));
  EXPECT_TRUE(SawLive(seen, "homeassistant/sensor/korvane_bench/2_ain_1/config", ""));
  EXPECT_TRUE(WaitRetained("homeassistant/sensor/korvane_bench/2_ain_2/config",
                           [](const std::string& p) { return p.find("korvane/bench/2/ain/2") != std::string::npos; }));

  // Module 3: offline, its readings and configs emptied.
  EXPECT_TRUE(SawLive(seen, "korvane/bench/3/status", "offline"));
  EXPECT_TRUE(SawLive(seen, "korvane/bench/3/ain/0", ""));
  const std::set<std::string> configs_3 = ConfigsOf(seen, "korvane/bench/3/");
  ASSERT_FALSE(configs_3.empty());
  for (const std::string& topic : configs_3) EXPECT_TRUE(SawLive(seen, topic, "")) << topic;
  EXPECT_EQ(Retained("korvane/bench/3/ain/0").rfind("1 ", 0), std::string::npos) << "still retained";
  EXPECT_EQ(Retained("korvane/bench/3/status"), "1 offline\n");

  // Module 4: started, online, announced.
  EXPECT_TRUE(WaitRetained("korvane/bench/4/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_TRUE(WaitRetained("homeassistant/sensor/korvane_bench/4_ain_3/config",
                           [](const std::string& p) { return p.find("korvane/bench/4/ain/3") != std::string::npos; }));
  EXPECT_EQ(Count(gateway_->Output(), "connected to the broker"), 1u) << gateway_->Output();
}

// The figures: with 32 modules on a line and discovery on, the time from
// SIGHUP to the new file running, and the readings an unchanged module missed.
TEST_F(Reload, ThirtyTwoModulesTakeANewFileWithoutAMissedReading) {
  std::vector<int> addresses;
  for (int a = 1; a <= 33; ++a) addresses.push_back(a);
  sim::Simulator plant(Modules(addresses));
  plant.set_analog_input(1, 0, Signal::Ramp(0, 4000, 4000));
  constexpr int Every = 500;  // ms, every module's interval
  const std::string every = " every " + std::to_string(Every) + "ms\"";
  std::string unchanged;
  for (int a = 1; a <= 30; ++a) unchanged += Module(a, "\"ain 0" + every);
  Start(Line(plant.device_path(), unchanged + Module(31, "\"ain 0" + every) + Module(32, "\"ain 0" + every)));
  ASSERT_TRUE(WaitReading("korvane/bench/32/ain/0", 0));
  ASSERT_TRUE(WaitRetained("homeassistant/sensor/korvane_bench/32_ain_0/config",
                           [](const std::string& p) { return !p.empty(); }));

  Watch("korvane/#");
  std::this_thread::sleep_for(1500ms);
  // 31 dropped, 32 reads another channel, 33 comes.
  Write(Line(plant.device_path(), unchanged + Module(32, "\"ain 1" + every) + Module(33, "\"ain 0" + every)));
  const auto hup = std::chrono::steady_clock::now();
  const double hup_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(Hup("reload:")) << gateway_->Output();
  const double seen_running = Seconds(std::chrono::steady_clock::now() - hup);
  const std::string log = gateway_->Output();
  const std::size_t line = log.find("reload: 1 module added, 1 removed, 1 changed, 30 unchanged");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_TRUE(WaitReading("korvane/bench/33/ain/0", 0));
  std::this_thread::sleep_for(2s);
  const std::vector<Seen> seen = Seen_();

  std::size_t readings = 0;
  const double gap = LongestGap(seen, "korvane/bench/1/ain/0", &readings);
  const auto first = std::find_if(seen.begin(), seen.end(), [](const Seen& s) {
    return !s.retained && s.topic == "korvane/bench/33/ain/0" && !s.payload.empty();
  });
  ASSERT_NE(first, seen.end());
  // A gap of n intervals is n - 1 readings missed.
  const long missed = std::lround(gap * 1000 / Every) - 1;
  std::cout << "[figure] 32 modules, discovery on: SIGHUP to the new file running " << seen_running * 1000
            << " ms as the test saw it; the gateway's own figure: " << log.substr(line, log.find('\n', line) - line)
            << "\n[figure] SIGHUP to the added module's first reading at the broker: " << (first->at - hup_at) * 1000
            << " ms\n[figure] unchanged module 1: " << readings << " readings, longest gap " << gap * 1000
            << " ms at an interval of " << Every << " ms: " << std::max(0L, missed) << " missed\n";
  EXPECT_GE(readings, 6u);
  EXPECT_LT(gap, 2 * Every / 1000.0) << "a reading of the unchanged module was missed";
  std::set<std::string> configs;
  for (int a = 1; a <= 30; ++a) {
    const std::set<std::string> of = ConfigsOf(seen, "korvane/bench/" + std::to_string(a) + "/");
    EXPECT_FALSE(of.empty()) << a;
    configs.insert(of.begin(), of.end());
    EXPECT_FALSE(SawLive(seen, "korvane/bench/" + std::to_string(a) + "/status", "offline")) << a;
  }
  EXPECT_EQ(LiveOn(seen, configs), 0u) << "an unchanged entity was announced again";
  EXPECT_TRUE(SawLive(seen, "korvane/bench/31/status", "offline"));
}

// Three lines: bench (with a Modbus server) with a module added, far with
// another timeout (restarted), hall dropped.
TEST_F(Reload, ALineRestartsOrStopsAndAModbusServerKeepsItsClientsAndValues) {
  sim::Simulator plant(Modules({1, 2}));
  sim::Simulator hall(Modules({5}));
  plant.set_analog_input(1, 0, Signal::Fixed(777));
  const auto far = [&](int timeout) {
    return "[[line]]\nname = \"far\"\ndevice = \"" + far_device_ + "\"\ntimeout = " + std::to_string(timeout) + "\n\n" +
           Module(1, "\"ain 0 every 100ms\"");
  };
  const std::string hall_line =
      "[[line]]\nname = \"hall\"\ndevice = \"" + hall.device_path() + "\"\n\n" + Module(5, "\"ain 2 every 100ms\"");
  std::string bench;
  const int modbus_port = korvane::testing::ServeOnFreePort([&](int port) {
    bench = "[[line]]\nname = \"bench\"\ndevice = \"" + plant.device_path() +
            "\"\ntimeout = 200\nmodbus = \"127.0.0.1:" + std::to_string(port) + "\"\n\n" +
            Module(1, "\"ain 0 every 100ms\"");
    Launch(bench + far(200) + hall_line);
    return korvane::testing::WaitChildListens(*gateway_, port, 10s);
  });
  ASSERT_NE(modbus_port, 0) << gateway_->Output();
  WaitOnline();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 777)) << gateway_->Output();
  ASSERT_TRUE(WaitReading("korvane/far/1/ain/0", 4321)) << gateway_->Output();
  ASSERT_TRUE(WaitReading("korvane/hall/5/ain/2", 1024)) << gateway_->Output();

  // Input register 0 of unit 1 (its ain 0), on one connection before and after.
  RawClient client(modbus_port);
  ASSERT_TRUE(client.connected());
  const Bytes read = Adu(1, {0x04, 0x00, 0x00, 0x00, 0x01});
  const Bytes answer = Adu(1, {0x04, 0x02, 777 >> 8, 777 & 0xff});
  ASSERT_TRUE(client.Send(read));
  EXPECT_EQ(client.Receive(2s), answer);

  Write(bench + Module(2, "\"ain 1 every 100ms\"") + far(300));
  ASSERT_TRUE(Hup("reload:")) << gateway_->Output();
  EXPECT_NE(gateway_->Output().find("reload: 1 module added, 1 removed, 0 changed, 2 unchanged; 0 lines added, "
                                    "1 removed, 1 restarted"),
            std::string::npos)
      << gateway_->Output();

  // At once: unit 1's value went on (not "no reply yet" until its next poll).
  bool closed = false;
  ASSERT_TRUE(client.Send(read));
  EXPECT_EQ(client.Receive(2s, &closed), answer);
  EXPECT_FALSE(closed) << "the Modbus server dropped its client";
  // The added module is mapped: unit 2's input register 1 (its ain 1).
  const Bytes read_2 = Adu(2, {0x04, 0x00, 0x01, 0x00, 0x01});
  const Bytes answer_2 = Adu(2, {0x04, 0x02, 512 >> 8, 512 & 0xff});
  Bytes got;
  for (int attempt = 0; attempt < 50 && got != answer_2; ++attempt) {
    ASSERT_TRUE(client.Send(read_2));
    got = client.Receive(2s, &closed);
    ASSERT_FALSE(closed);
    if (got != answer_2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, answer_2);

  // The far line runs again with its new timeout, the hall line is gone.
  far_.set_analog_input(1, 0, Signal::Fixed(1111));
  EXPECT_TRUE(WaitReading("korvane/far/1/ain/0", 1111)) << gateway_->Output();
  EXPECT_TRUE(WaitRetained("korvane/hall/5/status", [](const std::string& p) { return p == "offline"; }));
  EXPECT_EQ(Retained("korvane/hall/5/ain/2").rfind("1 ", 0), std::string::npos) << "still retained";
  // Nothing polls the hall line any more.
  const std::uint64_t frames = hall.frames(5);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(hall.frames(5), frames);
}

// The descriptors the process has open.
std::size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++n;
  }
  return n;
}

// A line restarted at every reload leaves nothing open behind it: each
// poller it had goes once joined (its wake descriptor with it).
TEST_F(Reload, ALineRestartedAtEveryReloadKeepsTheOpenDescriptorsBounded) {
  constexpr int Reloads = 200;
  sim::Simulator plant(Modules({1}));
  plant.set_analog_input(1, 0, Signal::Fixed(321));
  const auto bench = [&](int timeout) {
    return "[[line]]\nname = \"bench\"\ndevice = \"" + plant.device_path() +
           "\"\ntimeout = " + std::to_string(timeout) + "\n\n" + Module(1, "\"ain 0 every 100ms\"");
  };
  Start(bench(200));
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 321)) << gateway_->Output();
  // One reload first: what the first one opens for good is not a leak.
  Write(bench(201));
  ASSERT_TRUE(Hup("1 restarted (", 1)) << gateway_->Output();
  const std::size_t before = OpenDescriptors(gateway_->pid());
  for (int i = 2; i <= Reloads; ++i) {
    Write(bench(200 + i % 2));
    ASSERT_TRUE(Hup("1 restarted (", static_cast<std::size_t>(i))) << "reload " << i;
  }
  const std::size_t after = OpenDescriptors(gateway_->pid());
  std::cout << "[figure] open descriptors after 1 reload " << before << ", after " << Reloads << ": " << after << "\n";
  EXPECT_LE(after, before + 4) << "one descriptor a reload is kept";
  // The line still runs after them.
  plant.set_analog_input(1, 0, Signal::Fixed(654));
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/0", 654)) << gateway_->Output();
}

}  // namespace
}  // namespace korvane::gatewaytest
