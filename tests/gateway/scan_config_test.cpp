// SPDX-License-Identifier: MIT
// korvane scan --write-config in-process, on simulated modules of different
// kinds behind a responder line: the file the gateway's own reader makes of
// it, the frames the scan sends, and what is left on disk when it cannot
// write or should not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "gateway/config.h"
#include "responder_line.h"
#include "sim/bus.h"

namespace korvane::cli::serve {
namespace {

using korvane::testing::Chunk;
using korvane::testing::LineLog;
using korvane::testing::ResponderOpener;

struct ScanRun {
  int code = -1;
  std::string out;
  std::string err;
  std::shared_ptr<LineLog> log = std::make_shared<LineLog>();
};

// The simulator's answers, each after the module's delay.
korvane::testing::TimedResponder BusLine(std::shared_ptr<sim::Bus> bus) {
  return [bus](std::string_view frame) {
    sim::Answer answer = bus->Handle(frame);
    if (answer.bytes.empty()) return std::vector<Chunk>{};
    return std::vector<Chunk>{{static_cast<std::uint32_t>(answer.delivery.delay_ms), std::move(answer.bytes)}};
  };
}

// Modules of different kinds: 1 has every channel, 2 four analog inputs and
// no extended ones, 3 no analog or digital inputs (the scan's probe gets
// "ER"), 4 answers "ER" to everything, 6 answers only after the probe time.
std::shared_ptr<sim::Bus> Kinds() {
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(1));
  sim::ModuleConfig two = sim::ModuleConfig::Default(2);
  two.analog_inputs.resize(4);
  two.extended_inputs.clear();
  config.modules.push_back(two);
  sim::ModuleConfig three = sim::ModuleConfig::Default(3);
  three.analog_inputs.clear();
  three.digital_inputs.clear();
  config.modules.push_back(three);
  sim::ModuleConfig four = sim::ModuleConfig::Default(4);
  four.faults.error_rate = 1.0;
  config.modules.push_back(four);
  sim::ModuleConfig six = sim::ModuleConfig::Default(6);
  six.faults.delay_ms = 60;
  config.modules.push_back(six);
  return std::make_shared<sim::Bus>(config);
}

ScanRun Scan(std::vector<std::string> words, korvane::testing::TimedResponder line,
             std::function<bool()> stop_requested = {}, std::shared_ptr<LineLog> log = std::make_shared<LineLog>()) {
  std::ostringstream out;
  std::ostringstream err;
  ScanRun run;
  run.log = std::move(log);
  Io io{out, err};
  io.opener = ResponderOpener(std::move(line), run.log);
  io.stop_requested = std::move(stop_requested);
  words.insert(words.begin(), "scan");
  run.code = Main(words, io);
  run.out = out.str();
  run.err = err.str();
  return run;
}

class WriteConfig : public ::testing::Test {
 protected:
  WriteConfig() {
    char pattern[] = "/tmp/korvane-scan30-config.XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~WriteConfig() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name = "serve.toml") const { return dir_ + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_;
};

// A module's reads as "key channel" words, in the file's order.
std::vector<std::string> Reads(const ModuleConfig& module) {
  std::vector<std::string> words;
  for (const Read& read : module.reads) {
    words.push_back(std::string(read.row().key) + (read.channel >= 0 ? " " + std::to_string(read.channel) : ""));
    EXPECT_EQ(read.every_ms, 1000u);
  }
  return words;
}

TEST_F(WriteConfig, TheFilePollsExactlyWhatAnsweredAndNamesWhatDidNot) {
  const auto bus = Kinds();
  const ScanRun run = Scan({"--device", "/dev/ttyUSB3", "--baud", "19200", "--from", "0", "--to", "7", "--timeout",
                            "20", "--write-config", File()},
                           BusLine(bus));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.out.find("5 modules found at addresses 0-7"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("korvane: wrote " + File()), std::string::npos) << run.err;

  const Config config = LoadConfig(File());
  EXPECT_EQ(config.broker.host, "127.0.0.1");
  EXPECT_EQ(config.broker.port, 1883);
  ASSERT_EQ(config.lines.size(), 1u);
  const LineConfig& line = config.lines[0];
  EXPECT_EQ(line.device, "/dev/ttyUSB3");
  EXPECT_EQ(line.baud, 19200);
  EXPECT_EQ(line.timeout_ms, 500u);
  const std::vector<std::pair<std::int32_t, std::vector<std::string>>> want = {
      {1, {"ain8", "din 0", "dinx 0", "din4", "din16"}},
      {2, {"ain 0", "ain 1", "ain 2", "ain 3", "din 0", "din4", "din16"}},
      {3, {"dinx 0", "din4", "din16"}},
      {6, {"ain8", "din 0", "dinx 0", "din4", "din16"}},
  };
  ASSERT_EQ(line.modules.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(line.modules[i].address, want[i].first);
    EXPECT_EQ(Reads(line.modules[i]), want[i].second) << "module " << want[i].first;
    EXPECT_TRUE(line.modules[i].aout_channels.empty() && line.modules[i].dout_channels.empty());
  }

  // What did not answer, and why, in the module's comment.
  const std::string text = Text(File());
  for (const char* note : {"# module 2: what did not answer:\n#   ain8     module error (it answered ER)\n"
                           "#   ain 4-7  module error (it answered ER)\n#   dinx 0   module error (it answered ER)\n",
                           "# module 4 answered the scan but none of the reads, so it is left out:\n",
                           "# module 6 answers only late (after "}) {
    EXPECT_NE(text.find(note), std::string::npos) << note << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("address = 4"), std::string::npos);

  // Each read once per module, AD8In's channels one by one only where it
  // failed, and never a frame that sets an output.
  const auto sent = [&](const std::string& frame) {
    return std::count(run.log->frames.begin(), run.log->frames.end(), frame);
  };
  EXPECT_EQ(sent("#1L$"), 1);
  EXPECT_EQ(sent("#1A0$"), 0);
  EXPECT_EQ(sent("#2A7$"), 1);
  EXPECT_EQ(sent("#1V$"), 1);
  EXPECT_EQ(sent("#5L$"), 0);  // nothing there
  for (const std::string& frame : run.log->frames) {
    const char letter = frame[frame.find_first_not_of("#0123456789-")];
    EXPECT_TRUE(letter != 'D' && letter != 'S' && letter != 'C') << frame;
  }
}

struct RoundTrip {
  std::string name;
  std::string device;
};

void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class DeviceNames : public WriteConfig, public ::testing::WithParamInterface<RoundTrip> {};

// Whatever the device is called, the reader gets it back byte for byte.
TEST_P(DeviceNames, RoundTripThroughTheGatewaysReader) {
  const auto bus = Kinds();
  const ScanRun run =
      Scan({"--device", GetParam().device, "--from", "1", "--to", "1", "--write-config", File()}, BusLine(bus));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(LoadConfig(File()).lines.at(0).device, GetParam().device) << Text(File());
}

INSTANTIATE_TEST_SUITE_P(Scan, DeviceNames,
                         ::testing::Values(RoundTrip{"quote", "/dev/serial/by-id/usb-\"ACME\"-port0"},
                                           RoundTrip{"backslash", "/dev/\\\\.\\COM12"},
                                           RoundTrip{"quote_then_backslash_at_the_end", "/tmp/odd\"\\"},
                                           RoundTrip{"control_characters", "/tmp/a\tb\nc\rd\x01\x7f"},
                                           RoundTrip{"toml_syntax", "/tmp/x\"\ndevice = \"/dev/other\" # ]]"},
                                           RoundTrip{"utf8", "/dev/ttyÄ-温度"},
                                           RoundTrip{"url_with_user_information",
                                                     "rfc2217://user:pa\"ss@192.0.2.10:4001"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WriteConfig, ARelativeDeviceIsWrittenAbsoluteForAGatewayThatRunsElsewhere) {
  const ScanRun run =
      Scan({"--device", "korvane-bus", "--from", "1", "--to", "1", "--write-config", File()}, BusLine(Kinds()));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(LoadConfig(File()).lines.at(0).device, std::filesystem::current_path() / "korvane-bus");
}

TEST_F(WriteConfig, APortNumberIsWrittenAsTheDeviceItNames) {
  ::setenv("KORVANE_COM7", "/dev/serial/by-id/usb-adapter-port0", 1);
  const ScanRun run = Scan({"--port", "7", "--from", "1", "--to", "1", "--write-config", File()}, BusLine(Kinds()));
  ::unsetenv("KORVANE_COM7");
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(LoadConfig(File()).lines.at(0).device, "/dev/serial/by-id/usb-adapter-port0");
}

TEST_F(WriteConfig, AUrlWithAPasswordMakesAFileForItsOwnerAlone) {
  const auto bus = Kinds();
  const mode_t previous = ::umask(022);
  for (const auto& [device, mode] : std::vector<std::pair<std::string, mode_t>>{
           {"tcp://192.0.2.10:4001", 0644}, {"tcp://user:secret@192.0.2.10:4001", 0600}}) {
    const ScanRun run =
        Scan({"--device", device, "--from", "1", "--to", "1", "--force", "--write-config", File()}, BusLine(bus));
    ASSERT_EQ(run.code, 0) << run.err;
    struct stat info {};
    ASSERT_EQ(::stat(File().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, mode) << device;
  }
  ::umask(previous);
}

TEST_F(WriteConfig, TheBrokerOptionNamesHostAndPort) {
  const auto bus = Kinds();
  for (const auto& [given, host, port] :
       std::vector<std::tuple<std::string, std::string, int>>{{"broker.plant", "broker.plant", 1883},
                                                              {"10.0.0.5:1884", "10.0.0.5", 1884},
                                                              {"[::1]:8883", "::1", 8883},
                                                              {"::1", "::1", 1883},
                                                              {"host\"name", "host\"name", 1883}}) {
    const ScanRun run =
        Scan({"--device", "/dev/x", "--from", "1", "--to", "1", "--broker", given, "--force", "--write-config", File()},
             BusLine(bus));
    ASSERT_EQ(run.code, 0) << given << ": " << run.err;
    const Config config = LoadConfig(File());
    EXPECT_EQ(config.broker.host, host) << given;
    EXPECT_EQ(config.broker.port, port) << given;
  }
}

TEST_F(WriteConfig, DashWritesTheConfigurationAloneToStandardOutput) {
  const auto bus = Kinds();
  const ScanRun run = Scan({"--device", "/dev/x", "--from", "1", "--to", "2", "--write-config", "-"}, BusLine(bus));
  ASSERT_EQ(run.code, 0) << run.err;
  const Config config = ParseConfig(run.out, "stdout");
  EXPECT_EQ(config.lines.at(0).modules.size(), 2u);
  EXPECT_NE(run.err.find("module 1 answered\nmodule 2 answered\n2 modules found"), std::string::npos) << run.err;
  EXPECT_TRUE(Entries().empty());
}

TEST_F(WriteConfig, AnExistingFileIsLeftAsItIsWithoutForceAndNothingIsSent) {
  const auto bus = Kinds();
  std::ofstream(File()) << "# the plant's own\n";
  ScanRun run = Scan({"--device", "/dev/x", "--from", "1", "--to", "1", "--write-config", File()}, BusLine(bus));
  EXPECT_EQ(run.code, 64);
  EXPECT_NE(run.err.find("korvane scan: " + File() + " exists; --force replaces it"), std::string::npos) << run.err;
  EXPECT_EQ(run.log->opens, 0);
  EXPECT_EQ(Text(File()), "# the plant's own\n");

  // A link to another file is not followed: it counts as there.
  std::filesystem::create_symlink(dir_ + "/elsewhere", File("link.toml"));
  run = Scan({"--device", "/dev/x", "--from", "1", "--to", "1", "--write-config", File("link.toml")}, BusLine(bus));
  EXPECT_EQ(run.code, 64);

  run = Scan({"--device", "/dev/x", "--from", "1", "--to", "1", "--write-config", File(), "--force"}, BusLine(bus));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(LoadConfig(File()).lines.at(0).modules.at(0).address, 1);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.toml", "serve.toml"}));
}

// Whatever ends the scan before the file is complete leaves the folder as
// it was: no file, no temporary one.
TEST_F(WriteConfig, AFailedOrStoppedScanLeavesNoFile) {
  const auto nobody = [](std::string_view) { return std::vector<Chunk>{}; };
  ScanRun run =
      Scan({"--device", "/dev/x", "--from", "1", "--to", "2", "--timeout", "10", "--write-config", File()}, nobody);
  EXPECT_EQ(run.code, 4);

  // Only module 4, which answers "ER" to every read.
  run = Scan({"--device", "/dev/x", "--from", "4", "--to", "4", "--write-config", File()}, BusLine(Kinds()));
  EXPECT_EQ(run.code, 4);
  EXPECT_NE(run.err.find("no module the gateway can poll answered a read; no configuration written"), std::string::npos)
      << run.err;

  // Ctrl-C while the reads are tried: the scan's two probes of module 1, then one read.
  const auto log = std::make_shared<LineLog>();
  run = Scan(
      {"--device", "/dev/x", "--from", "1", "--to", "1", "--write-config", File()}, BusLine(Kinds()),
      [log] { return log->frames.size() >= 3; }, log);
  EXPECT_EQ(run.code, 130);
  EXPECT_NE(run.err.find("stopped while trying the reads of module 1; no configuration written"), std::string::npos)
      << run.err;

  EXPECT_TRUE(Entries().empty());
}

TEST_F(WriteConfig, AFolderThatCannotTakeTheFileIsRefusedBeforeTheScan) {
  const auto bus = Kinds();
  std::ofstream(File("plain")) << "a file, not a folder\n";
  for (const std::string& path : {dir_ + "/missing/serve.toml", dir_, File("plain") + "/serve.toml"}) {
    const ScanRun run = Scan({"--device", "/dev/x", "--from", "1", "--to", "1", "--write-config", path}, BusLine(bus));
    EXPECT_EQ(run.code, 73) << path;
    EXPECT_NE(run.err.find("korvane: cannot write " + path + ": "), std::string::npos) << run.err;
    EXPECT_EQ(run.log->opens, 0) << path;
  }
}

TEST(WriteConfigUsage, RefusedBeforeAnythingIsSent) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--force"}, "korvane scan: --force needs --write-config FILE"},
      {{"--broker", "h"}, "korvane scan: --broker needs --write-config FILE"},
      {{"--write-config", "-", "--json"}, "korvane scan: --json and --write-config - would both write"},
      {{"--write-config", "-", "--broker", ":1883"}, "korvane scan: --broker ':1883' names no host"},
      {{"--write-config", "-", "--broker", "h:"}, "korvane scan: --broker 'h:' has no port"},
      {{"--write-config", "-", "--broker", "h:70000"}, "must be between 1 and 65535"},
      {{"--write-config", "-", "--broker", "[::1"}, "is HOST, HOST:PORT or [ADDRESS]:PORT"},
      {{"--write-config", "-", "--broker", "h\xff"}, "a TOML file holds only UTF-8"},
  };
  for (const auto& [words, message] : cases) {
    std::vector<std::string> all{"--device", "/dev/x"};
    all.insert(all.end(), words.begin(), words.end());
    const ScanRun run = Scan(all, BusLine(Kinds()));
    EXPECT_EQ(run.code, 64) << message;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.log->opens, 0) << message;
  }
}

}  // namespace
}  // namespace korvane::cli::serve
