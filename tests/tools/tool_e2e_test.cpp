// SPDX-License-Identifier: MIT
// The korvane program end to end: run as a process against a bus of simulated
// modules behind a pseudo-terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "os/serial_port.h"
#include "sim/simulator.h"

namespace korvane::tooltest {
namespace {

using korvane::sim::BusConfig;
using korvane::sim::ModuleConfig;
using korvane::sim::Simulator;
using korvane::testing::ChildOptions;
using korvane::testing::ChildResult;
using korvane::testing::RunChild;

// Modules 1, 2 and 7 with every channel (ModuleConfig::Default: analog input i
// reads 512 * i, digital input i is on when i is odd, extended input i when i
// is even, word4 5, word16 4660).
BusConfig ThreeModules() {
  // The gaps matter as much as the modules: the timeout tests rely on address 5 being silent, and
  // the scan tests on 0 and 3 to 6.
  BusConfig config;
  for (const int address : {1, 2, 7}) config.modules.push_back(ModuleConfig::Default(address));
  return config;
}

// Each test gets a simulator of its own, so output values and the frame count start afresh. The
// tool is a separate process that meets the simulator only through the device path, while the test
// can look at the simulated modules directly.
class ToolOnSimulator : public ::testing::Test {
 protected:
  ToolOnSimulator() : sim_(ThreeModules()) {}

  ChildResult Korvane(std::vector<std::string> words, ChildOptions options = {}) {
    words.insert(words.begin(), KORVANE_TOOL_PATH);
    return RunChild(words, options);
  }
  // The words of a command on the simulator's device.
  std::vector<std::string> On(std::string command, std::vector<std::string> rest) {
    // Puts the command first, then the device, then the rest. Korvane later adds the program's
    // path in front of all of these.
    rest.insert(rest.begin(), {std::move(command), "--device", sim_.device_path()});
    return rest;
  }

  Simulator sim_;
};

struct ReadCase {
  std::string name;
  std::vector<std::string> words;
  std::string out;
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reads : public ToolOnSimulator, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(Reads, PrintTheModulesValue) {
  const ReadCase& c = GetParam();
  // The first word is split off because On places --device between the command and its options.
  const ChildResult run = Korvane(On(c.words[0], {c.words.begin() + 1, c.words.end()}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
}

// The expected values follow from the module defaults: analog input 3 is 3 * 512 = 1536, din4's 5
// is 0101 with inputs 0 and 2 on, and 4660 is 0x1234. The name function turns each case's name
// into part of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Commands, Reads,
    ::testing::Values(
        ReadCase{"ain", {"ain", "--address", "1", "--channel", "3"}, "module 1 analog input 3: 1536\n"},
        ReadCase{"ain8",
                 {"ain8", "--address", "2"},
                 "module 2 analog input 0: 0\nmodule 2 analog input 1: 512\nmodule 2 analog input 2: 1024\n"
                 "module 2 analog input 3: 1536\nmodule 2 analog input 4: 2048\nmodule 2 analog input 5: 2560\n"
                 "module 2 analog input 6: 3072\nmodule 2 analog input 7: 3584\n"},
        ReadCase{"din", {"din", "--address", "7", "--channel", "1"}, "module 7 digital input 1: 1\n"},
        ReadCase{"dinx", {"dinx", "--address", "7", "--channel", "1"}, "module 7 extended digital input 1: 0\n"},
        ReadCase{"din4", {"din4", "--address", "1"}, "module 1 digital inputs 0-3: 5 (binary 0101)\n"},
        ReadCase{"din16",
                 {"din16", "--address", "1"},
                 "module 1 digital inputs 0-15: 4660 (binary 0001 0010 0011 0100)\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ToolOnSimulator, OutputsReachTheModule) {
  ChildResult run = Korvane(On("aout", {"--address", "2", "--channel", "0", "--value", "47"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "module 2 analog output 0 set to 47\n");
  // The printed line only says what the tool believes; this asks the module what arrived.
  EXPECT_EQ(sim_.analog_output(2, 0), 47);

  run = Korvane(On("dout", {"--address", "1", "--channel", "18", "--state", "1"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "module 1 digital output 18 set to 1\n");
  EXPECT_TRUE(sim_.digital_output(1, 18));
  // Channel 18 is 16 + 2, so output 2 is the one that would switch if the bank were mixed up.
  EXPECT_FALSE(sim_.digital_output(1, 2));  // channel 18 is C02, not S02
}

TEST_F(ToolOnSimulator, AnOutputWhoseFrameAModuleWouldMisreadIsRefusedAndNothingIsSent) {
  // #2D120005$ would set output 1 to 20005; -1 and a state of 2 make frames
  // of another shape too.
  // A value that does not fit 32 bits would go out clamped to 2147483647.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"aout", "--address", "2", "--channel", "12", "--value", "5"}, "must be between 0 and "},
      {{"aout", "--address", "2", "--channel", "-1", "--value", "5"}, "must be between 0 and "},
      {{"dout", "--address", "2", "--channel", "-1", "--state", "1"}, "must be between 0 and "},
      {{"dout", "--address", "2", "--channel", "1", "--state", "2"}, "must be between 0 and "},
      {{"aout", "--address", "2", "--channel", "0", "--value", "1e12"}, "does not fit in 32 bits after rounding"},
      {{"aout", "--address", "2", "--channel", "0", "--value", "-3e9", "--json"},
       "does not fit in 32 bits after rounding"},
  };
  // Outputs 0 to 2 cover both the channels asked for and those a misread frame would hit, such as
  // output 1 for channel 12.
  const std::int32_t before[] = {sim_.analog_output(2, 0), sim_.analog_output(2, 1), sim_.analog_output(2, 2)};
  for (const auto& [words, reason] : refused) {
    const ChildResult run = Korvane(On(words[0], {words.begin() + 1, words.end()}));
    // words[6] is the value or state of the row, shown to tell the rows apart.
    EXPECT_EQ(run.exit_code, 64) << words[6];
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
  }
  EXPECT_EQ(sim_.analog_output(2, 0), before[0]);
  EXPECT_EQ(sim_.analog_output(2, 1), before[1]);
  EXPECT_EQ(sim_.analog_output(2, 2), before[2]);
  EXPECT_FALSE(sim_.digital_output(2, 1));
  // The strongest check of the test: unchanged outputs could also mean that a frame was sent and
  // ignored, but a count of zero rules out any frame.
  EXPECT_EQ(sim_.frames_received(), 0u);
}

TEST(Tool, ARegularFileIsNotASerialDeviceAndIsLeftByteForByte) {
  const std::string path = ::testing::TempDir() + "korvane_notes.txt";
  // The second line holds a well-formed frame, so the file looks like line traffic as well as
  // plain text.
  const std::string text = "line one\n#1A3$ is not for me\n";
  std::ofstream(path, std::ios::binary) << text;
  // Three ways to the same file: an output command by path, a reading by port number through the
  // environment, and a raw frame. The refusal has to be the same for all of them.
  const std::vector<ChildResult> runs = {
      RunChild({KORVANE_TOOL_PATH, "aout", "--device", path, "--address", "1", "--channel", "0", "--value", "5"}),
      RunChild({KORVANE_TOOL_PATH, "ain", "--port", "2", "--address", "1", "--channel", "0"},
               {.env = {"KORVANE_COM2=" + path}}),
      RunChild({KORVANE_TOOL_PATH, "send", "--device", path, "#1A3$"}),
  };
  for (const ChildResult& run : runs) {
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "korvane: cannot open " + path + ": not a serial device (a regular file)\n");
  }
  // Binary mode on both the write and the read keeps the comparison byte for byte.
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  std::remove(path.c_str());
}

TEST_F(ToolOnSimulator, SendExchangesOneFrameAsTyped) {
  ChildResult run = Korvane(On("send", {"#1A3$"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The reply is shown with its control bytes escaped and without a closing $.
  EXPECT_EQ(run.out, "sent   #1A3$\nreply  \\x021536\\x03OK\nstatus 0 (ok)\n");
  // The frame reads as module 2, output 0 and the four digits 0047, which is why the simulator
  // holds 47 afterwards.
  run = Korvane(On("send", {"--json", "#2D00047$"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(R"("reply":"OK","reply_escaped":"OK","status":0)"), std::string::npos) << run.out;
  EXPECT_EQ(sim_.analog_output(2, 0), 47);
}

TEST_F(ToolOnSimulator, AChannelListIsOneExchangeEach) {
  // The list mixes a range with a single channel and leaves out 2, so reading everything from 0 to
  // 3 would fail.
  const ChildResult run = Korvane(On("ain", {"--address", "1", "--channel", "0-1,3"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "module 1 analog input 0: 0\nmodule 1 analog input 1: 512\nmodule 1 analog input 3: 1536\n");
}

TEST_F(ToolOnSimulator, JsonReading) {
  const ChildResult run = Korvane(On("ain", {"--address", "1", "--channel", "2", "--json"}));
  EXPECT_EQ(run.exit_code, 0);
  // The newline is a separate literal because a raw string does not interpret escapes.
  EXPECT_EQ(run.out, R"({"command":"ain","address":1,"channel":2,"value":1024,"status":0,"status_name":"ok"})"
                     "\n");
}

TEST_F(ToolOnSimulator, PortNumberNamesTheDeviceThroughTheEnvironment) {
  const ChildResult run = Korvane({"din", "--port", "3", "--address", "1", "--channel", "1"},
                                  {.env = {"KORVANE_COM3=" + sim_.device_path()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "module 1 digital input 1: 1\n");
}

TEST_F(ToolOnSimulator, SilentAddressExitsFourWithTheMessage) {
  // No module has address 5. The short timeout keeps the test quick and also shows that the
  // message quotes the value given, not the default.
  const ChildResult run = Korvane(On("ain", {"--address", "5", "--channel", "0", "--timeout", "150"}));
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "korvane: module 5 on " + sim_.device_path() + " did not answer within 150 ms\n");
}

TEST_F(ToolOnSimulator, SilentAddressWaitsTheLibrarysThreeSecondsByDefault) {
  const ChildResult run = Korvane(On("din", {"--address", "5", "--channel", "0"}));
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.err, "korvane: module 5 on " + sim_.device_path() + " did not answer within 3000 ms\n");
  // The lower bound catches a wait that gives up early. The upper one is loose, leaving room for
  // process start and a slow machine.
  EXPECT_GE(run.elapsed.count(), 3000);
  EXPECT_LT(run.elapsed.count(), 6000);
}

TEST_F(ToolOnSimulator, CtrlCEndsAOneShotCommandAtOnce) {
  // By 300 ms the tool should be inside its 3000 ms wait for the silent address 5.
  const ChildResult run = Korvane(On("din", {"--address", "5", "--channel", "0"}), {.interrupt_after_ms = 300});
  // The process is ended by the signal itself and does not return an exit code, unlike scan and
  // watch, which finish their output and return 130.
  EXPECT_EQ(run.signal, SIGINT);
  // Below the 3000 ms reply timeout, so the wait cannot have run to its end.
  EXPECT_LT(run.elapsed.count(), 2500);
}

TEST_F(ToolOnSimulator, CtrlCEndsAScanWithWhatItFoundSoFar) {
  // The signal is tied to the progress text and not to a time, so modules 1 and 2 are known to be
  // found when it arrives. That text is drawn only on a terminal.
  const ChildResult run = Korvane(On("scan", {"--json"}), {.terminal = true, .interrupt_after = ", 2 found"});
  EXPECT_EQ(run.exit_code, 130) << run.out;
  EXPECT_LT(run.elapsed.count(), 10000);  // a whole scan takes over 25 s
  std::smatch probed;
  // The list is left open after 1,2 because the scan may still reach module 7 before it stops.
  ASSERT_TRUE(std::regex_search(run.out, probed, std::regex(R"("complete":false,"probed":(\d+),"found":\[1,2)")))
      << run.out;
  const int count = std::stoi(probed[1]);
  // Finding modules 1 and 2 takes at least the probes of addresses 0, 1 and 2.
  EXPECT_GE(count, 3);
  EXPECT_LT(count, 256);
  EXPECT_NE(run.out.find("korvane: scan stopped after probing " + std::to_string(count) + " of 256 addresses; "),
            std::string::npos)
      << run.out;
}

TEST_F(ToolOnSimulator, ModuleErrorExitsThree) {
  // Module 1 exists but has no channel 99, so it answers with an error: exit code 3, where silence
  // gives 4.
  const ChildResult run = Korvane(On("ain", {"--address", "1", "--channel", "99", "--timeout", "500"}));
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "korvane: module 1 on " + sim_.device_path() + " reported an error\n");
}

TEST_F(ToolOnSimulator, BusyDeviceCannotBeOpened) {
  std::string why;
  // The test holds the device open itself and closes it only after the tool has run, so the tool
  // meets it busy.
  const serial::Handle held = serial::OpenComDevice(sim_.device_path(), 9600, &why);
  ASSERT_NE(held, serial::InvalidHandle) << why;
  const ChildResult run = Korvane(On("din", {"--address", "1", "--channel", "1"}));
  serial::CloseComPort(held);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "korvane: cannot open " + sim_.device_path() + ": device is busy\n");
}

TEST(Tool, MissingDeviceCannotBeOpened) {
  const ChildResult run =
      RunChild({KORVANE_TOOL_PATH, "din", "--device", "/dev/korvane-none", "--address", "1", "--channel", "1"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, "korvane: cannot open /dev/korvane-none: no such device\n");
}

TEST_F(ToolOnSimulator, TraceShowsFrameAndReplyOnStderrOnly) {
  const ChildResult run = Korvane(On("ain", {"--address", "1", "--channel", "1", "--trace"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "module 1 analog input 1: 512\n");
  // The reply may come in more than one chunk; together they make the block.
  std::istringstream lines(run.err);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // --device names the device in the trace, as the library's own opens do.
  EXPECT_EQ(line.substr(line.find("] ") + 2), "opened " + sim_.device_path() + " at 9600 baud") << line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+ us\] -> #1A1\$)"))) << line;
  std::string reply;
  const std::regex chunk(R"(\[\d+ us\] <- (.+))");
  // Every remaining line must be a piece of the reply; any other kind of line fails the match. The
  // pieces are joined in order, so where the reply was split does not matter.
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, chunk)) << line;
    reply += match[1];
  }
  EXPECT_EQ(reply, "\\x020512\\x03OK");
}

TEST_F(ToolOnSimulator, ScanFindsExactlyTheSimulatedAddresses) {
  // Thirteen of the sixteen addresses are silent, so at 50 ms each the waiting comes to about 0.65
  // s.
  ChildResult run = Korvane(On("scan", {"--from", "0", "--to", "15", "--timeout", "50"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "module 1 answered\nmodule 2 answered\nmodule 7 answered\n3 modules found at addresses 0-15\n");

  run = Korvane(On("scan", {"--from", "0", "--to", "15", "--timeout", "50", "--json"}));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find(R"("found":[1,2,7])"), std::string::npos) << run.out;
}

TEST(ToolOnASlowLine, ScanNamesTheModuleThatAnswersLateNotTheAddressAfterIt) {
  // Module 5 answers 150 ms after each frame, past the 100 ms probe time: its
  // reply arrives while address 6 is probed.
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(5));
  // Counted from the probe of address 5, that probe ends at 100 ms, the reply comes at 150 ms, and
  // address 6 is waited for until about 200 ms.
  config.line.turnaround_ms = 150;
  Simulator sim(config);
  const ChildResult run =
      RunChild({KORVANE_TOOL_PATH, "scan", "--device", sim.device_path(), "--from", "3", "--to", "8"}, {});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("module 5 answered only late (after "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("module 6"), std::string::npos) << run.out;
  // The late module still counts as found, and only once.
  EXPECT_NE(run.out.find("1 module found at addresses 3-8\n"), std::string::npos) << run.out;
}

TEST(ToolOnASlowLine, WatchNeverShowsALateReplyAsTheNextChannelsReading) {
  // Module 1 answers 300 ms after each frame, past watch's 200 ms timeout:
  // without the late-reply guard, channel 0's reply would be read as
  // channel 1's (and so on).
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  config.line.turnaround_ms = 300;
  Simulator sim(config);
  const ChildResult run = RunChild({KORVANE_TOOL_PATH, "watch", "--device", sim.device_path(), "--address", "1",
                                    "--ain", "0-2", "--timeout", "200", "--interval", "1", "--count", "2"},
                                   {});
  // Rounds without a single reply are still a successful watch.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Every reading of both rounds says no_reply; none is a value.
  std::size_t readings = 0, silent = 0;
  // Each reading is printed as name=value, so counting the equals signs counts the readings: three
  // channels in two rounds make 6. The nine characters compared are the length of "=no_reply".
  for (std::size_t at = run.out.find('='); at != std::string::npos; at = run.out.find('=', at + 1)) {
    ++readings;
    silent += run.out.compare(at, 9, "=no_reply") == 0;
  }
  EXPECT_EQ(readings, 6u) << run.out;
  EXPECT_EQ(silent, readings) << run.out;
}

TEST_F(ToolOnSimulator, ScanDrawsItsProgressBarOnlyOnATerminal) {
  const ChildResult run = Korvane(On("scan", {"--from", "0", "--to", "3", "--timeout", "30"}), {.terminal = true});
  EXPECT_EQ(run.exit_code, 0);
  // The carriage return is what redraws the bar in place. The scans without a terminal compare
  // their whole output, which shows that no bar is drawn there.
  EXPECT_NE(run.out.find("\rscanning ["), std::string::npos);
  EXPECT_NE(run.out.find("2 modules found at addresses 0-3"), std::string::npos);
}

TEST_F(ToolOnSimulator, WatchEndsCleanlyOnCtrlCRestoringTheCursorAndKeepingTheCsv) {
  const std::string csv_path = ::testing::TempDir() + "korvane_watch_e2e.csv";
  // Rows from an earlier run must not be counted below.
  std::remove(csv_path.c_str());
  const ChildResult run =
      Korvane(On("watch", {"--address", "1", "--ain", "0,1", "--din", "1", "--interval", "20", "--csv", csv_path}),
              {.terminal = true, .interrupt_after = "round 3 "});
  EXPECT_EQ(run.exit_code, 130) << run.out;
  EXPECT_NE(run.out.find("\x1b[?25l"), std::string::npos);
  // The sequence that shows the cursor again is six characters long and must be the very last
  // output; anything after it, or a missing one, fails here.
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "\x1b[?25h");
  EXPECT_NE(run.out.find("analog input 1"), std::string::npos);
  EXPECT_NE(run.out.find("512"), std::string::npos);

  std::ifstream csv(csv_path);
  std::vector<std::string> rows;
  for (std::string row; std::getline(csv, row);) rows.push_back(row);
  ASSERT_GE(rows.size(), 1u + 3 * 3);  // the header and three rounds of three readings
  // After the header the rows come in threes, one per channel, so the stop must not leave a partly
  // written round in the file.
  EXPECT_EQ((rows.size() - 1) % 3, 0u);
  // Row 0 is the header and row 1 is analog input 0, so row 2 is analog input 1 of the first
  // round, which reads 512.
  EXPECT_TRUE(std::regex_search(rows[2], std::regex(",1,ain,1,0,ok,512$"))) << rows[2];
  std::remove(csv_path.c_str());
}

// Address 5 is silent: the wait for its reply (3000 ms) is cut short.
TEST_F(ToolOnSimulator, CtrlCEndsWatchAtOnceBesideASilentModule) {
  const ChildResult run =
      Korvane(On("watch", {"--address", "5", "--ain", "0", "--timeout", "3000"}), {.interrupt_after_ms = 500});
  EXPECT_EQ(run.exit_code, 130) << run.err;
  // Shorter than the 3000 ms reply timeout, so the signal must have broken off the wait.
  EXPECT_LT(run.elapsed.count(), 2500);
  EXPECT_EQ(run.out, "");  // the round the stop cut short is no reading
}

// `watch | head -1`: once head is gone the next line has no reader.
TEST_F(ToolOnSimulator, WatchIntoAPipeThatClosesExits73) {
  std::vector<std::string> words = On("watch", {"--address", "1", "--ain", "0", "--interval", "20"});
  // Without pipefail the status would be that of head, which succeeds. It is also why the command
  // runs in bash and not in plain sh.
  std::string command = "set -o pipefail; '" KORVANE_TOOL_PATH "'";
  for (const std::string& word : words) command += " '" + word + "'";
  const ChildResult run = RunChild({"bash", "-c", command + " | head -1"});
  // An exit code of its own shows that the tool noticed the failed write; death by SIGPIPE would
  // give 141 here.
  EXPECT_EQ(run.exit_code, 73) << run.err;
  EXPECT_EQ(run.err, "korvane: cannot write the output\n");
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\d+ ms  ain0=\d+\n)"))) << run.out;
}

TEST_F(ToolOnSimulator, WatchPrintsPlainLinesOffATerminal) {
  const ChildResult run =
      Korvane(On("watch", {"--address", "7", "--ain", "2", "--dinx", "0", "--interval", "10", "--count", "2"}));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The pattern has to match the whole output: two lines and no cursor sequences. Analog input 2
  // is 2 * 512 = 1024, and extended input 0 is on because 0 is even.
  EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(\d+ ms  ain2=1024  dinx0=1\n\d+ ms  ain2=1024  dinx0=1\n)")))
      << run.out;
}

}  // namespace
}  // namespace korvane::tooltest
