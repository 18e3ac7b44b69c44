// SPDX-License-Identifier: MIT
// korvane serve against what comes from the broker's side to make it erase,
// send or hold too much: a forged retained list of announced configs, a storm
// of Home Assistant births, a broker that stops taking messages while its
// connection stays up, and a configuration at the limits of memory. Each
// prints the figure it bounds.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway_fixture.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;

// The lines a mosquitto_sub -F '%r %t %l' printed: retained flag, topic, payload length.
struct Seen {
  bool retained = false;
  std::string topic;
  std::size_t length = 0;
};
std::vector<Seen> SeenMessages(const Process& sub) {
  std::vector<Seen> seen;
  std::istringstream lines(sub.Output());
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    Seen s;
    if (words >> s.retained >> s.topic >> s.length) seen.push_back(s);
  }
  return seen;
}

class HostileBroker : public Gateway {
 protected:
  // Subscribes to `filter` and returns once a marker on `marker_topic` came back.
  std::unique_ptr<Process> Subscribe(const std::string& filter, const std::string& marker_topic,
                                     const std::string& name) {
    auto sub = std::make_unique<Process>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", filter, "-t",
                                 marker_topic, "-F", "%r %t %l", "-W", "120"},
        dir_ + "/" + name + ".log");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (sub->Output().find(marker_topic) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      Publish(marker_topic, "ready");
    }
    return sub;
  }
  void RetainedPublish(const std::string& topic, const std::string& payload) {
    Client({"mosquitto_pub", "-t", topic, "-m", payload, "-r"});
  }
  std::string HaSection() const { return "[homeassistant]\ndiscovery = true\n\n"; }
  std::string BenchLine(const std::string& reads) const {
    return "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\nread = [" +
           reads + "]\n";
  }
};

// Anyone who may publish can retain a list on PREFIX/discovery. The gateway
// empties only what it could have announced itself, under its own prefix and
// node ids, and says once what it ignored.
TEST_F(HostileBroker, AForgedListOfAnnouncedConfigsErasesNothingThatIsNotTheGateways) {
  const std::vector<std::string> others{"homeassistant/switch/plant_hall/7_dout_0/config", "plant/status",
                                        "some/unrelated/retained", "homeassistant/sensor/korvane-5fa_b/1_ain_0/config"};
  for (const std::string& topic : others) RetainedPublish(topic, "theirs");
  // A config of a line this gateway no longer has: its own, to be emptied.
  const std::string stale = "homeassistant/sensor/korvane_old/3_ain_0/config";
  RetainedPublish(stale, "{}");
  std::string forged = "{\"configs\":[";
  for (const std::string& topic : others) forged += "\"" + topic + "\",";
  forged += "\"korvane/status\",\"korvane/bench/1/ain/0\",\"" + stale + "\"";
  // And a long tail of entries: a list is read up to its bound.
  for (int i = 0; i < 40000; ++i) forged += ",\"x/" + std::to_string(i) + "\"";
  forged += "]}";
  std::ofstream(dir_ + "/forged.json") << forged;
  Client({"mosquitto_pub", "-t", "korvane/discovery", "-f", dir_ + "/forged.json", "-r"});
  const auto deletions = Subscribe("#", "marker/deletions", "deletions");

  lines_ = HaSection() + BenchLine("\"ain 0 every 100ms\"");
  StartGateway();
  ASSERT_TRUE(WaitRetained("korvane/discovery", [](const std::string& p) {
    return p.find("1_ain_0") != std::string::npos;
  })) << gateway_->Output();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  std::size_t untouched = 0;
  for (const std::string& topic : others) {
    const bool same = Retained(topic) == "1 theirs\n";
    EXPECT_TRUE(same) << topic;
    untouched += same;
  }
  EXPECT_EQ(Retained(stale).rfind("1 ", 0), std::string::npos) << Retained(stale);
  EXPECT_EQ(Retained("korvane/status"), "1 online\n");
  std::size_t emptied = 0;
  for (const Seen& s : SeenMessages(*deletions)) emptied += !s.retained && s.length == 0;
  EXPECT_EQ(emptied, 1u) << deletions->Output().substr(0, 4000);
  const std::string log = gateway_->Output();
  EXPECT_NE(log.find("ignored what is not this gateway's in the remembered list on korvane/discovery"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ignored what", log.find("ignored what") + 1), std::string::npos) << log;
  std::cout << "a forged list of " << forged.size() << " bytes: " << emptied << " topic emptied (the gateway's own), "
            << untouched << " of " << others.size() << " others' retained topics left as they were; peak memory "
            << MemoryKb(gateway_->pid(), "VmHWM") / 1024 << " MB\n";
}

// Home Assistant says "online" once when it starts; a flood of it is
// answered by one announcement, or two when it lasts past BirthInterval.
TEST_F(HostileBroker, AStormOfHomeAssistantBirthsGivesOneAnnouncementPerInterval) {
  lines_ = HaSection() + BenchLine("\"ain 0-7 every 100ms\", \"din 0-3 every 100ms\"");
  StartGateway();
  ASSERT_TRUE(
      WaitRetained("korvane/discovery", [](const std::string& p) { return p.find("1_din_3") != std::string::npos; }));
  const std::size_t entities = 1 + 8 + 4;
  const auto configs = Subscribe("homeassistant/+/+/+/config", "marker/configs", "configs");
  const long before = MemoryKb(gateway_->pid(), "VmRSS");
  Process storm({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "homeassistant/status", "-m",
                 "online", "--repeat", "5000"},
                dir_ + "/storm.log");
  ASSERT_EQ(storm.Wait(60s), 0) << storm.Output();
  // What the storm brings comes within BirthInterval (5 s) of its end.
  std::this_thread::sleep_for(7s);
  std::size_t again = 0;
  // Those retained came at the subscription; what the gateway sends now comes live.
  for (const Seen& s : SeenMessages(*configs)) again += !s.retained && s.topic.rfind("homeassistant/", 0) == 0;
  std::cout << "5000 births: " << again << " configs out (" << entities << " entities), memory " << before / 1024.0
            << " -> " << MemoryKb(gateway_->pid(), "VmRSS") / 1024.0 << " MB\n";
  EXPECT_GE(again, entities) << configs->Output().substr(0, 3000) << gateway_->Output();
  EXPECT_LE(again, 3 * entities);
  EXPECT_TRUE(gateway_->running());
}

// A broker that stops taking messages (SIGSTOP) while its connection stays
// up: the gateway holds each topic's latest reading and no more, and sends
// them once the broker takes messages again.
TEST_F(HostileBroker, AFrozenBrokerCostsAtMostTheLatestReadingOfEachTopic) {
  keepalive_ = 300;  // the connection stays up for as long as the test freezes the broker
  for (int c = 0; c < 8; ++c) bench_.set_analog_input(1, c, sim::Signal::Noise(5000, 4000, c + 1));
  lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\nbaud = 115200\ntimeout = 200\n\n[[line.module]]\naddress = 1\nread = [\"ain 0-7 every 0ms\"]\n";
  StartGateway();
  ASSERT_TRUE(WaitRetained("korvane/bench/1/ain/7",
                           [](const std::string& p) { return p.find("\"status\":\"ok\"") != std::string::npos; }));
  std::this_thread::sleep_for(2s);
  const long before = MemoryKb(gateway_->pid(), "VmRSS");
  const std::uint64_t frames = bench_.frames_received();
  ASSERT_TRUE(broker_->Send(SIGSTOP));
  // KORVANE_FROZEN_SECONDS measures a longer freeze (100 s, as once reported).
  const char* seconds = std::getenv("KORVANE_FROZEN_SECONDS");
  const int Seconds = seconds != nullptr ? std::max(1, std::atoi(seconds)) : 20;
  long highest = before;
  for (int i = 0; i < Seconds; ++i) {
    std::this_thread::sleep_for(1s);
    highest = std::max(highest, MemoryKb(gateway_->pid(), "VmRSS"));
  }
  const std::uint64_t polled = bench_.frames_received() - frames;
  ASSERT_TRUE(broker_->Send(SIGCONT));
  std::cout << "broker frozen for " << Seconds << " s, " << polled << " polls meanwhile: memory " << before / 1024.0
            << " -> at most " << highest / 1024.0 << " MB\n";
  EXPECT_GT(polled, 1000u) << "polling stopped with the broker";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory in quarantine: its figure says nothing here.)
  EXPECT_LT(highest - before, 4 * 1024) << gateway_->Output();
#endif
  // Once it takes messages again, the readings flow.
  const std::string topic = "korvane/bench/1/ain/3";
  const std::string first = Retained(topic);
  EXPECT_TRUE(WaitRetained(topic, [&](const std::string& p) { return "1 " + p + "\n" != first; })) << first;
  EXPECT_TRUE(gateway_->running());
  EXPECT_EQ(gateway_->Output().find("lost the broker"), std::string::npos) << gateway_->Output();
}

// The largest file the gateway takes (its topic bound, with discovery) on a
// machine that gives it less memory than that needs: it says so and exits
// with its own status, never an abort.
TEST_F(HostileBroker, AConfigurationBeyondTheMemoryGivenEndsWithAWordAndItsOwnStatus) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves more address space than the limit this test sets";
#endif
  std::string text = BrokerSection() + HaSection() + "[[line]]\nname = \"a\"\ndevice = \"/dev/null\"\n";
  for (int address = 0; address < 127; ++address) {
    text += "[[line.module]]\naddress = " + std::to_string(address) + "\nread = [\"ain 0-255 every 1s\"]\n";
  }
  text += "[[line.module]]\naddress = 127\nread = [\"ain 0-127 every 1s\"]\n";
  const std::string file = dir_ + "/largest.toml";
  std::ofstream(file) << text;
  Process check({KORVANE_TOOL_PATH, "serve", "--config", file, "--check"}, dir_ + "/check.log");
  ASSERT_EQ(check.Wait(30s), 0) << check.Output().substr(0, 2000);
  // 40 MB of address space: the program starts, the entities do not fit.
  Process small({"prlimit", "--as=41943040", KORVANE_TOOL_PATH, "serve", "--config", file, "--check"},
                dir_ + "/small.log");
  EXPECT_EQ(small.Wait(30s), 5) << small.Output().substr(0, 2000);
  EXPECT_NE(small.Output().find("korvane serve: out of memory"), std::string::npos) << small.Output().substr(0, 2000);
}

}  // namespace
}  // namespace korvane::gatewaytest
