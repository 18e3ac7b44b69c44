// SPDX-License-Identifier: MIT
// korvane serve end to end (gateway_fixture.h), what a line does when part
// of it fails: a line that goes away or is missing at start, a silent module
// beside one that answers, a flood of sets beside the polls, and a stop while
// the line's device server drops connection attempts.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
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
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class Line : public Gateway {
 protected:
  // A subscriber to korvane/# printing "UNIX-TIME TOPIC PAYLOAD" per message,
  // subscribed once a marker comes back.
  std::unique_ptr<Process> Watch(const std::string& name) {
    auto watch = std::make_unique<Process>(
        std::vector<std::string>{"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-t", "korvane/#",
                                 "-W", "80", "-F", "%U %t %p"},
        dir_ + "/" + name + ".log");
    const auto deadline = Clock::now() + 5s;
    while (watch->Output().find("korvane/mark ready") == std::string::npos && Clock::now() < deadline) {
      Publish("korvane/mark", "ready");
    }
    return watch;
  }
  struct Message {
    double at;  // Unix time, seconds
    std::string topic, payload;
  };
  static std::vector<Message> Messages(const Process& watch) {
    std::vector<Message> messages;
    std::istringstream lines(watch.Output());
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      Message m;
      if (!(words >> m.at >> m.topic)) continue;
      std::getline(words >> std::ws, m.payload);
      messages.push_back(m);
    }
    return messages;
  }
  static std::string Status(const std::string& payload) {
    const json reading = json::parse(payload, nullptr, false);
    return reading.is_object() ? reading.value("status", "") : payload;
  }
  // When each of `topics` first said something else than ok / online after
  // `since` (Unix time), waiting at most 8 s for all of them.
  static std::map<std::string, double> TurnedNonOk(const Process& watch, double since,
                                                   const std::vector<std::string>& topics) {
    std::map<std::string, double> turned;
    const auto deadline = Clock::now() + 8s;
    while (turned.size() < topics.size() && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      turned.clear();
      for (const Message& m : Messages(watch)) {
        const std::string status = Status(m.payload);
        if (m.at >= since && status != "ok" && status != "online" && !turned.count(m.topic)) turned[m.topic] = m.at;
      }
    }
    return turned;
  }
};

double UnixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Every reading topic of the bench line (pty) and the far line (tcp://).
std::vector<std::string> LineTopics() {
  std::vector<std::string> topics{"korvane/bench/1/din16",  "korvane/bench/2/din/0", "korvane/bench/2/din/1",
                                  "korvane/bench/2/dinx/2", "korvane/bench/2/din4",  "korvane/far/1/ain/0"};
  for (int c = 0; c < 8; ++c) {
    topics.push_back("korvane/bench/1/ain/" + std::to_string(c));
    topics.push_back("korvane/bench/2/ain/" + std::to_string(c));
  }
  return topics;
}

TEST_F(Line, EveryTopicOfALostLineTurnsNonOkWithinItsTimeoutAndASecond) {
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/far/1/ain/0", 4321));
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  const auto watch = Watch("lost");
  // Both devices go away: the pseudo-terminal and the device server.
  const double gone = UnixNow();
  bench_.Stop();
  far_server_.reset();
  const std::vector<std::string> topics = LineTopics();
  std::vector<std::string> everything = topics;
  for (const char* module : {"korvane/bench/1/status", "korvane/bench/2/status", "korvane/far/1/status"}) {
    everything.push_back(module);
  }
  std::map<std::string, double> turned = TurnedNonOk(*watch, gone, everything);
  double latest = 0;
  for (const std::string& topic : everything) {
    ASSERT_TRUE(turned.count(topic)) << topic << " never turned\n" << watch->Output();
    latest = std::max(latest, turned[topic] - gone);
  }
  std::printf("lost line: %zu topics non-ok, the last %.3f s after the devices went away (timeout 200 ms)\n",
              everything.size(), latest);
  for (const auto& [topic, at] : turned) std::printf("  %-26s %.3f s\n", topic.c_str(), at - gone);
  // One timeout and a second, and the broker's way to the subscriber, with
  // room for a loaded two-core machine (the figure printed above is the
  // measurement; this only catches a topic that waits for polls that stopped).
  EXPECT_LT(latest, 1.2 + 1.5);
  // What stays retained is the status, for the readings and the modules alike.
  EXPECT_TRUE(WaitReading("korvane/bench/1/ain/3", nullptr, "port_not_open"));
  EXPECT_TRUE(WaitReading("korvane/far/1/ain/0", nullptr, "port_not_open"));
  EXPECT_TRUE(WaitRetained("korvane/far/1/status", [](const std::string& p) { return p == "offline"; }));
}

TEST_F(Line, ALineMissingAtStartShowsPortNotOpenOnEveryTopic) {
  lines_ =
      "[[line]]\nname = \"gone\"\ndevice = \"/dev/korvane-no-such-device\"\ntimeout = 200\n\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0-1 every 100ms\", \"din4 every 1s\"]\n\n"
      "[[line.module]]\naddress = 3\nread = [\"ain8 every 500ms\"]\n";
  StartGateway();
  std::vector<std::string> topics{"korvane/gone/1/ain/0", "korvane/gone/1/ain/1", "korvane/gone/1/din4"};
  for (int c = 0; c < 8; ++c) topics.push_back("korvane/gone/3/ain/" + std::to_string(c));
  for (const std::string& topic : topics) EXPECT_TRUE(WaitReading(topic, nullptr, "port_not_open")) << topic;
  for (const char* module : {"korvane/gone/1/status", "korvane/gone/3/status"}) {
    EXPECT_TRUE(WaitRetained(module, [](const std::string& p) { return p == "offline"; })) << module;
  }
}

// Module 1 reads ain 0 every 100 ms; module 2 (four reads every 100 ms) is
// silent from the start, its probes at most probe_max = 4 s apart.
constexpr const char* FairLines =
    "[[line]]\nname = \"bench\"\ndevice = \"DEVICE\"\nbaud = 9600\ntimeout = 200\nprobe_max = 4\n\n"
    "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
    "[[line.module]]\naddress = 2\nread = [\"ain 0-3 every 100ms\"]\n";

std::string WithDevice(std::string lines, const std::string& device) {
  lines.replace(lines.find("DEVICE"), 6, device);
  return lines;
}

TEST_F(Line, ASilentModuleGoesOnProbationAndItsNeighbourKeepsItsPace) {
  lines_ = WithDevice(FairLines, bench_.device_path());
  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 0));
  ASSERT_TRUE(WaitReading("korvane/bench/2/ain/3", nullptr, "no_reply"));
  const std::uint64_t first = bench_.frames(1), probes_before = bench_.frames(2);
  const auto start = Clock::now();
  std::this_thread::sleep_for(30s);
  const double seconds = Seconds(Clock::now() - start);
  const double reads = static_cast<double>(bench_.frames(1) - first);
  const double asked = seconds * 10;
  const std::uint64_t probes = bench_.frames(2) - probes_before;
  std::printf("module 1: %.0f reads in %.1f s with module 2 silent, %.0f asked: %.3f; module 2: %llu probes\n", reads,
              seconds, asked, reads / asked, static_cast<unsigned long long>(probes));
  EXPECT_GT(reads, 0.7 * asked);
  // Probes 1, 2, 4, 4, ... s apart: some, and far fewer than its reads would be.
  EXPECT_GE(probes, 4u);
  EXPECT_LE(probes, 15u);
  // It answers again: its reads resume with the next probe (within probe_max).
  bench_.set_module_faults(2, {});
  const auto back = Clock::now();
  EXPECT_TRUE(WaitReading("korvane/bench/2/ain/3", 1536));
  EXPECT_TRUE(WaitRetained("korvane/bench/2/status", [](const std::string& p) { return p == "online"; }));
  EXPECT_LT(Seconds(Clock::now() - back), 4.0 + 2.0);
  const std::uint64_t resumed = bench_.frames(2);
  std::this_thread::sleep_for(2s);
  EXPECT_GT(bench_.frames(2) - resumed, 20u);  // 40 asked in 2 s
}

TEST_F(Line, AnErrorReplyIsAnAnswerNotSilence) {
  lines_ = WithDevice(FairLines, bench_.device_path());
  korvane::sim::Faults er;
  er.error_rate = 1.0;
  bench_.set_module_faults(2, er);
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/2/ain/3", nullptr, "module_error")) << Retained("korvane/bench/2/ain/3");
  EXPECT_TRUE(WaitRetained("korvane/bench/2/status", [](const std::string& p) { return p == "online"; }));
  // Read at its pace all along (40 reads asked in 2 s); on probation it
  // would get one or two.
  const std::uint64_t before = bench_.frames(2);
  std::this_thread::sleep_for(2s);
  EXPECT_GE(bench_.frames(2) - before, 20u);
  EXPECT_EQ(gateway_->Output().find("does not answer"), std::string::npos) << gateway_->Output();
}

TEST_F(Line, AFloodOfSetsTakesTurnsWithThePollsAndTheQueueStaysBounded) {
  // Module 2's reads are the polls (5 reads every 100 ms: 50 a second asked);
  // module 1 only takes the sets. At 4800 baud the line manages some 90
  // exchanges a second: the sets alone could take them all.
  korvane::sim::LineTiming slow;
  slow.baud = 4800;
  bench_.set_line(slow);
  lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\ntimeout = 200\n\n"
           "[[line.module]]\naddress = 1\noutputs = [\"aout 0-3\"]\n\n"
           "[[line.module]]\naddress = 2\nread = [\"ain8 every 100ms\", \"din 0-1 every 100ms\", "
           "\"dinx 2 every 100ms\", \"din4 every 100ms\"]\n";
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  const auto watch = Watch("flood");
  // 300 sets a second for 5 s, more than the line can carry, paced so that
  // the queue never runs dry.
  const std::uint64_t polls_before = bench_.frames(2), sets_before = bench_.frames(1);
  const auto start = Clock::now();
  Process flood(
      {"sh", "-c",
       "python3 -c 'import time\nfor i in range(1500):\n print(i % 2000, flush=True)\n time.sleep(1 / 300)' | "
       "mosquitto_pub -h 127.0.0.1 -p " +
           std::to_string(port_) + " -t korvane/bench/1/aout/0/set -l"},
      dir_ + "/flood.log");
  ASSERT_TRUE(flood.Wait(30s).has_value()) << flood.Output();
  const double seconds = Seconds(Clock::now() - start);
  const double polls = static_cast<double>(bench_.frames(2) - polls_before) / seconds;
  const double set_rate = static_cast<double>(bench_.frames(1) - sets_before) / seconds;
  // The last sets still waiting go out or are refused within the longest wait.
  std::this_thread::sleep_for(2500ms);
  std::size_t too_many = 0, too_long = 0;
  for (const Message& m : Messages(*watch)) {
    if (m.topic != "korvane/error") continue;
    too_many += m.payload.find("too many outputs are waiting") != std::string::npos;
    too_long += m.payload.find("for its turn") != std::string::npos;
  }
  std::printf(
      "set flood of 1500 at 300/s over %.1f s: %.1f polls/s of module 2 (50 asked), %.1f sets/s sent to module 1; "
      "refused: %zu queue full, %zu waited too long\n",
      seconds, polls, set_rate, too_many, too_long);
  EXPECT_GT(polls, 0.5 * 50);
  EXPECT_GT(too_many + too_long, 0u);  // the queue stays bounded: the rest are refused
  EXPECT_TRUE(gateway_->running());
}

TEST_F(Line, ASetThatWaitedTooLongForItsTurnIsRefusedNotSentLate) {
  // Module 1 takes 150 ms over each set: a burst of 60 would take 9 s.
  lines_ = "[[line]]\nname = \"bench\"\ndevice = \"" + bench_.device_path() +
           "\"\ntimeout = 500\n\n"
           "[[line.module]]\naddress = 1\noutputs = [\"aout 0-3\"]\n\n"
           "[[line.module]]\naddress = 2\nread = [\"din4 every 100ms\"]\n";
  korvane::sim::Faults slow;
  slow.delay_ms = 150;
  bench_.set_module_faults(1, slow);
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  const auto watch = Watch("late");
  const std::string sets = dir_ + "/sets.txt";
  {
    std::ofstream file(sets);
    for (int i = 1; i <= 60; ++i) file << i << '\n';
  }
  const std::uint64_t before = bench_.frames(1);
  Process burst(
      {"sh", "-c",
       "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) + " -t korvane/bench/1/aout/0/set -l < " + sets},
      dir_ + "/burst.log");
  ASSERT_TRUE(burst.Wait(10s).has_value());
  std::size_t late = 0;
  const auto deadline = Clock::now() + 8s;
  while (late == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    for (const Message& m : Messages(*watch))
      late += m.topic == "korvane/error" && m.payload.find("for its turn") != std::string::npos;
  }
  EXPECT_GT(late, 0u) << watch->Output();
  std::this_thread::sleep_for(2500ms);  // what was still waiting went out or was refused
  // Some 2 s of sets went out; the rest were refused, none sent late. The
  // refusals are counted again: the wait above stopped at the first one.
  std::size_t refused = 0;
  for (const Message& m : Messages(*watch)) {
    if (m.topic != "korvane/error") continue;
    refused += m.payload.find("for its turn") != std::string::npos ||
               m.payload.find("too many outputs are waiting") != std::string::npos;
  }
  const std::uint64_t sent = bench_.frames(1) - before;
  EXPECT_LT(sent, 40u);
  EXPECT_GE(sent + refused, 50u) << sent << " sent, " << refused << " refused";
}

TEST_F(Line, StopsWithinASecondWhileALinesDeviceServerDropsConnectionAttempts) {
  // A listener that never accepts, its queue full: the kernel drops every
  // further connection attempt, so a connect hangs until its own timeout.
  LoopbackServer server({}, 0, 0);
  ASSERT_TRUE(server.Fill());
  lines_ = "[[line]]\nname = \"stuck\"\ndevice = \"tcp://127.0.0.1:" + std::to_string(server.port()) +
           "\"\ntimeout = 200\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n";
  StartGateway();
  // Its first connect waits out its 3 s: stop in the middle of it.
  std::this_thread::sleep_for(1500ms);
  const auto start = Clock::now();
  const auto status = gateway_->Stop(SIGTERM, 5s);
  const double took = Seconds(Clock::now() - start);
  std::printf("stop while the line's connect hangs: %.3f s\n", took);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 1.0);
}

TEST_F(Line, StopsWithinASecondInTheMiddleOfAnExchangeWhateverTheLinesTimeout) {
  // Module 9 is not on the bus: every read waits out the line's 20 s.
  lines_ = WithDevice(
      "[[line]]\nname = \"slow\"\ndevice = \"DEVICE\"\ntimeout = 20000\n\n"
      "[[line.module]]\naddress = 9\nread = [\"ain 0 every 100ms\"]\n",
      bench_.device_path());
  StartGateway();
  ASSERT_TRUE(WaitRetained("korvane/status", [](const std::string& p) { return p == "online"; }));
  std::this_thread::sleep_for(1500ms);  // well inside the first read's wait
  const auto start = Clock::now();
  const auto status = gateway_->Stop(SIGTERM, 25s);
  const double took = Seconds(Clock::now() - start);
  std::printf("stop in the middle of a 20 s wait for a reply: %.3f s\n", took);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(took, 1.0);
}

TEST_F(Line, ALateReplyIsNeverPublishedAsTheNeighboursReading) {
  // Module 2 answers 600 ms after each frame, past the 500 ms timeout: its
  // reply is on the line while module 1 is polled next. Probed every second
  // (probe_max = 1), it sends a late reply each second.
  lines_ = WithDevice(
      "[[line]]\nname = \"bench\"\ndevice = \"DEVICE\"\nbaud = 9600\ntimeout = 500\nprobe_max = 1\n\n"
      "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
      "[[line.module]]\naddress = 2\nread = [\"ain 0 every 100ms\"]\n",
      bench_.device_path());
  bench_.set_analog_input(1, 0, sim::Signal::Fixed(1111));
  bench_.set_analog_input(2, 0, sim::Signal::Fixed(2222));
  korvane::sim::Faults late;
  late.delay_ms = 600;
  bench_.set_module_faults(2, late);
  StartGateway();
  ASSERT_TRUE(WaitReading("korvane/bench/1/ain/0", 1111));
  const auto watch = Watch("late");
  const std::uint64_t polls_before = bench_.frames(1), probes_before = bench_.frames(2);
  const auto start = Clock::now();
  std::this_thread::sleep_for(20s);
  const double seconds = Seconds(Clock::now() - start);
  std::size_t right = 0, wrong = 0;
  for (const Message& m : Messages(*watch)) {
    if (m.topic != "korvane/bench/1/ain/0") continue;
    const json reading = json::parse(m.payload, nullptr, false);
    if (!reading.is_object() || reading.value("status", "") != "ok") continue;
    (reading.value("value", 0.0) == 1111 ? right : wrong) += 1;
  }
  std::printf(
      "module 2 answering 600 ms late, timeout 500 ms, %.1f s: %zu readings of module 1 ok, %zu wrong; "
      "module 1 %.1f polls/s, module 2 %llu probes\n",
      seconds, right, wrong, static_cast<double>(bench_.frames(1) - polls_before) / seconds,
      static_cast<unsigned long long>(bench_.frames(2) - probes_before));
  EXPECT_EQ(wrong, 0u) << watch->Output();
  EXPECT_GE(bench_.frames(2) - probes_before, 5u);  // the late replies were there to be misread
  EXPECT_NE(Retained("korvane/bench/2/ain/0").find("no_reply"), std::string::npos);
}

TEST_F(Line, ALineLostWhileIdleTurnsEveryTopicNonOkAtOnceOutputsIncluded) {
  // Reads every 10 s over tcp://, an output set and a Modbus server on the
  // line; and reads every 10 s on a pty: the device server and the pty go
  // away between two polls.
  const int modbus = StartGatewayListening([&](int port) {
    lines_ = "[[line]]\nname = \"far\"\ndevice = \"" + far_device_ +
             "\"\ntimeout = 200\nmodbus = \"127.0.0.1:" + std::to_string(port) +
             "\"\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 10s\"]\n"
             "outputs = [\"dout 0\", \"aout 0\"]\n\n"
             "[[line]]\nname = \"bench\"\ndevice = \"" +
             bench_.device_path() +
             "\"\ntimeout = 200\n\n"
             "[[line.module]]\naddress = 2\nread = [\"din4 every 10s\"]\n";
  });
  ASSERT_NE(modbus, 0);
  ASSERT_TRUE(WaitReading("korvane/far/1/ain/0", 4321));
  Publish("korvane/far/1/dout/0/set", "1");
  Publish("korvane/far/1/aout/0/set", "42");
  ASSERT_TRUE(WaitReading("korvane/far/1/dout/0", 1));
  ASSERT_TRUE(WaitReading("korvane/far/1/aout/0", 42));
  ASSERT_TRUE(WaitReading("korvane/bench/2/din4", 5));
  const auto mbpoll = [&](const std::string& table, const std::string& address) {
    Process run({"mbpoll", "-m", "tcp", "-p", std::to_string(modbus), "-0", "-1", "-o", "2", "-a", "1", "-t", table,
                 "-r", address, "127.0.0.1"},
                dir_ + "/mbpoll.log");
    run.Wait(10s);
    return run.Output();
  };
  ASSERT_NE(mbpoll("0", "0").find("[0]: \t1"), std::string::npos) << mbpoll("0", "0");
  const auto watch = Watch("idle-loss");
  std::this_thread::sleep_for(1s);  // well between two polls
  const double gone = UnixNow();
  far_server_.reset();
  bench_.Stop();
  const std::vector<std::string> topics{"korvane/far/1/ain/0",  "korvane/far/1/dout/0", "korvane/far/1/aout/0",
                                        "korvane/far/1/status", "korvane/bench/2/din4", "korvane/bench/2/status"};
  std::map<std::string, double> turned = TurnedNonOk(*watch, gone, topics);
  double latest = 0;
  for (const std::string& topic : topics) {
    ASSERT_TRUE(turned.count(topic)) << topic << " never turned\n" << watch->Output();
    latest = std::max(latest, turned[topic] - gone);
  }
  std::printf(
      "lines lost while idle (tcp:// and pty, reads every 10 s): every topic non-ok %.3f s after the devices went\n",
      latest);
  for (const auto& [topic, at] : turned) std::printf("  %-24s %.3f s\n", topic.c_str(), at - gone);
  // Within a second, with room for a loaded machine; a loss seen only at
  // the next poll would take up to 10 s.
  EXPECT_LT(latest, 1.0 + 1.0);
  for (const char* table : {"0", "4"}) {
    const std::string out = mbpoll(table, "0");
    EXPECT_NE(out.find("Target device failed to respond"), std::string::npos) << table << ": " << out;
  }
}

// Module 2 is silent, probed every 4 s at most: what its probes cost module 1
// is the same before and during a flood of sets to it. With reads of its own
// it is probed by them and its sets are refused; without, its sets are its
// probes, one let through each time a probe would go.
struct SilentSetsCase {
  const char* name;
  const char* module2;
  std::uint64_t most_sent;  // of the flood's sets, in 5 s
  // Module 1's polls during the flood, of those before it, at least. Sets
  // let through as probes (1 s, 2 s apart: each a timeout and the guard)
  // cost it what probes do; each set let through would leave it about one
  // poll a second.
  double kept;
};
void PrintTo(const SilentSetsCase& c, std::ostream* os) { *os << c.name; }
class SilentSets : public Line, public ::testing::WithParamInterface<SilentSetsCase> {};

TEST_P(SilentSets, AreRefusedAtOnceAndCostTheNeighbourNothing) {
  const SilentSetsCase& c = GetParam();
  lines_ = WithDevice(
      std::string("[[line]]\nname = \"bench\"\ndevice = \"DEVICE\"\nbaud = 9600\ntimeout = 500\nprobe_max = 4\n\n"
                  "[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n[[line.module]]\naddress = 2\n") +
          c.module2 + "outputs = [\"dout 0-3\"]\n",
      bench_.device_path());
  korvane::sim::Faults silent;
  silent.silent = true;
  bench_.set_module_faults(2, silent);
  StartGateway();
  // Silent, and known so: a read or a set that got no reply.
  Publish("korvane/bench/2/dout/1/set", "1");
  ASSERT_TRUE(WaitRetained("korvane/bench/2/status", [](const std::string& p) { return p == "offline"; }));
  std::this_thread::sleep_for(7s);  // probes 1, 2 and 4 s apart: now every 4 s
  const auto polls = [&](Clock::duration span) {
    const std::uint64_t before = bench_.frames(1);
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(bench_.frames(1) - before) / Seconds(Clock::now() - start);
  };
  const double quiet = polls(8s);
  const auto watch = Watch("silent-sets");
  const std::uint64_t sent_before = bench_.frames(2);
  Process flood({"sh", "-c",
                 "python3 -c 'import time\nfor i in range(500):\n print(i % 2, flush=True)\n time.sleep(1 / 100)' | "
                 "mosquitto_pub -h 127.0.0.1 -p " +
                     std::to_string(port_) + " -t korvane/bench/2/dout/0/set -l"},
                dir_ + "/flood.log");
  const double flooded = polls(4s);  // the flood lasts 5 s
  ASSERT_TRUE(flood.Wait(30s).has_value()) << flood.Output();
  const std::uint64_t sent = bench_.frames(2) - sent_before;
  std::this_thread::sleep_for(500ms);
  std::size_t refused = 0;
  for (const Message& m : Messages(*watch)) {
    refused += m.topic == "korvane/error" && m.payload.find("does not answer") != std::string::npos;
  }
  std::printf(
      "100 sets/s to silent module 2 (%s): module 1 %.1f polls/s before, %.1f during (%.2f); "
      "%zu sets refused, %llu frames to module 2\n",
      c.name, quiet, flooded, flooded / quiet, refused, static_cast<unsigned long long>(sent));
  EXPECT_GT(flooded, c.kept * quiet);
  EXPECT_GT(refused, 400u);
  EXPECT_LE(sent, c.most_sent);
}

INSTANTIATE_TEST_SUITE_P(Line, SilentSets,
                         ::testing::Values(SilentSetsCase{"with_reads", "read = [\"ain 0 every 1s\"]\n", 3, 0.7},
                                           SilentSetsCase{"outputs_only", "", 3, 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::gatewaytest
