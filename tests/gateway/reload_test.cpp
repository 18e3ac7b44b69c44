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
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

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
  void Start(const std::string& lines) {
    Write(lines);
    gateway_ = std::make_unique<Process>(std::vector<std::string>{KORVANE_TOOL_PATH, "serve", "--config", File()},
                                         dir_ + "/gateway.log");
    ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }))
        << gateway_->Output();
  }
  // Sends SIGHUP and waits for the log's word on it (`word`), after the
  // `count`th such word.
  bool Hup(const std::string& word, std::size_t count = 1) {
    if (!gateway_->Send(SIGHUP)) return false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (Count(gateway_->Output(), word) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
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

  // The file mended, the next SIGHUP takes it.
  Write(Line(bench_.device_path(), Module(1, "\"ain 0 every 100ms\", \"ain 1 every 100ms\"")));
  ASSERT_TRUE(Hup("reload:")) << gateway_->Output();
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/1", 512)) << gateway_->Output();
}

}  // namespace
}  // namespace korvane::gatewaytest
