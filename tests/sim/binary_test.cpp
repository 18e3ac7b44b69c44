// SPDX-License-Identifier: MIT
// The korvane-sim program: its command line, the device line on stdout,
// --link, --state-file, SIGUSR1 and a clean stop on signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "terminal.h"

namespace korvane::sim {
namespace {

using korvane::testing::HostLine;
using korvane::testing::Ms;

// korvane-sim as a child process with its stdout and stderr on pipes.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string program = KORVANE_SIM_BINARY;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line on stdout, without its newline; empty on time-out or end.
  std::string ReadLine(Ms timeout = Ms(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = stdout_.find('\n');
      if (newline != std::string::npos) {
        std::string line = stdout_.substr(0, newline);
        stdout_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(out_, stdout_, static_cast<int>(left))) return "";
    }
  }

  // Waits for the exit status (-1 on time-out); the rest of stdout and stderr are kept.
  int Wait(Ms timeout = Ms(5000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(Ms(10));
    }
    while (ReadSome(out_, stdout_, 0)) {
    }
    while (ReadSome(err_, stderr_, 0)) {
    }
    return status_;
  }

  void Signal(int signal) { ::kill(pid_, signal); }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  static bool ReadSome(int fd, std::string& into, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "korvane_sim_" + std::to_string(::getpid()) + "_" + name;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

const std::string S(1, '\x02');
const std::string E(1, '\x03');

TEST(Program, HelpListsTheOptionsAndExitsZero) {
  SimProcess sim({"--help"});
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(sim.out().rfind("Usage: korvane-sim [OPTION]...", 0), 0u) << sim.out();
  for (const char* option : {"--module", "--config", "--link", "--baud", "--turnaround", "--state-file", "--verbose",
                             "--silent", "--delay", "--chunks", "--stray-zero", "--garbage", "--error-rate",
                             "--hangup-after", "--flood", "KORVANE_COM"})
    EXPECT_NE(sim.out().find(option), std::string::npos) << option;
}

struct BadCommandLine {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

class ProgramRefuses : public ::testing::TestWithParam<BadCommandLine> {};

TEST_P(ProgramRefuses, WithStatusTwoAndAReason) {
  SimProcess sim(GetParam().args);
  EXPECT_EQ(sim.Wait(), 2);
  EXPECT_EQ(sim.out(), "");
  EXPECT_NE(sim.err().find(GetParam().message), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("--help"), std::string::npos) << sim.err();
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ProgramRefuses,
    ::testing::Values(BadCommandLine{"UnknownOption", {"--bogus"}, "unknown option: --bogus"},
                      BadCommandLine{"MissingValue", {"--module"}, "requires an argument"},
                      BadCommandLine{"BadAddress", {"--module", "x1"}, "not an address: x1"},
                      BadCommandLine{"BadBaud", {"--baud", "fast"}, "not a number: fast"},
                      BadCommandLine{"BadChunks", {"--chunks", "3"}, "takes 2 arguments"},
                      BadCommandLine{"BadRate", {"--error-rate", "2"}, "between 0 and 1"},
                      BadCommandLine{"MissingConfig", {"--config", "/nonexistent/korvane.conf"}, "cannot read"},
                      BadCommandLine{"StrayArgument", {"--module", "1", "extra"}, "unexpected argument: extra"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, PrintsTheDeviceLinksItAndCleansUpOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    std::string link = Temp("link");
    SimProcess sim({"--module", "3", "--link", link});
    std::string device = sim.ReadLine();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device << sim.err();
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(device, target);
    {
      HostLine host(link);
      EXPECT_EQ(host.Ask("#3A2$", "OK"), S + "1024" + E + "OK");
    }
    sim.Signal(signal);
    EXPECT_EQ(sim.Wait(), 0) << sim.err();
    EXPECT_FALSE(Exists(link)) << "signal " << signal;
  }
}

TEST(Program, ReplacesAStaleLinkButNeverAFile) {
  std::string link = Temp("stale");
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/dev/pts/nonexistent", link.c_str()), 0);
  {
    SimProcess sim({"--link", link});
    std::string device = sim.ReadLine();
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(device, target);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
  }
  std::ofstream(link) << "keep me";
  SimProcess sim({"--link", link});
  EXPECT_EQ(sim.Wait(), 1);
  EXPECT_NE(sim.err().find("is not a symbolic link"), std::string::npos) << sim.err();
  EXPECT_EQ(ReadFile(link), "keep me");
  ::unlink(link.c_str());
}

TEST(Program, StateFileFollowsEveryOutputChange) {
  std::string state = Temp("state.json");
  SimProcess sim({"--module", "1", "--module", "-2", "--state-file", state});
  std::string device = sim.ReadLine();
  ASSERT_FALSE(device.empty()) << sim.err();
  EXPECT_NE(ReadFile(state).find("\"address\":-2"), std::string::npos);
  HostLine host(device);
  ASSERT_EQ(host.Ask("#1D30250$", "OK"), "OK");
  // Written before the reply left, so it is there already.
  EXPECT_NE(ReadFile(state).find("\"analog_outputs\":[0,0,0,250,0,0,0,0]"), std::string::npos) << ReadFile(state);
  ASSERT_EQ(host.Ask("#-2C151$", "OK"), "OK");
  std::string json = ReadFile(state);
  EXPECT_NE(json.find("\"digital_outputs\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"),
            std::string::npos)
      << json;

  sim.Signal(SIGUSR1);
  std::string dump = sim.ReadLine();
  EXPECT_EQ(dump + "\n", json);
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  ::unlink(state.c_str());
}

TEST(Program, ReadsAConfigFileAndAppliesFaultsToTheModuleBeforeThem) {
  std::string config = Temp("bench.conf");
  std::ofstream(config) << "turnaround 1\nmodule 5\nai 0 fixed 77\nword16 0xBEEF $\n";
  SimProcess sim({"--config", config, "--module", "6", "--silent", "--module", "5", "--garbage", "xy", "--verbose"});
  std::string device = sim.ReadLine();
  ASSERT_FALSE(device.empty()) << sim.err();
  HostLine host(device);
  EXPECT_EQ(host.Ask("#5A0$", "OK"), "xy" + S + "0077" + E + "OK");
  EXPECT_EQ(host.Ask("#5V$", E), "xy" + S + "$BEEF" + E);
  EXPECT_EQ(host.Ask("#6F$", E, Ms(300)), "");
  EXPECT_EQ(host.Ask("#1F$", E, Ms(300)), "");  // no default module besides those named
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  // --verbose logged each frame.
  EXPECT_NE(sim.err().find("<- #5A0$"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("-> xy\\x020077\\x03OK"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("<- #6F$"), std::string::npos) << sim.err();
  ::unlink(config.c_str());
}

TEST(Program, ConfigErrorsNameFileAndLine) {
  std::string config = Temp("bad.conf");
  std::ofstream(config) << "module 1\nai 0 wobble\n";
  SimProcess sim({"-c", config});
  EXPECT_EQ(sim.Wait(), 2);
  EXPECT_NE(sim.err().find(config + ":2: "), std::string::npos) << sim.err();
  ::unlink(config.c_str());
}

TEST(Program, ExitsWhenAHangUpFaultClosedTheLine) {
  SimProcess sim({"--hangup-after", "1"});
  std::string device = sim.ReadLine();
  ASSERT_FALSE(device.empty());
  {
    HostLine host(device);
    host.Ask("#1F$", E, Ms(1000));
    EXPECT_TRUE(host.hung_up());
  }
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.err().find("hung up"), std::string::npos) << sim.err();
}

}  // namespace
}  // namespace korvane::sim
