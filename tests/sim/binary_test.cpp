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
  // args is taken by value because execv wants writable char pointers, which data() gives for
  // strings owned here. A failed execv shows up as exit status 127, which no test expects.
  explicit SimProcess(std::vector<std::string> args) {
    int out[2], err[2];
    // Close-on-exec keeps these pipe ends out of the new program. The copies dup2 makes at 1 and 2
    // do not carry the flag, so only those survive execv.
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
    // Only the read ends are kept. With a write end still open here, reads would not see end of
    // file after the child has gone.
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProcess() {
    // A negative status_ means Wait has not collected the child, for example because a failed
    // ASSERT left the test early. Killing and reaping it here leaves no process behind.
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line on stdout, without its newline; empty on time-out or end.
  std::string ReadLine(Ms timeout = Ms(5000)) {
    // One deadline covers the whole line: bytes that arrive without a newline use up the time
    // rather than restart it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto newline = stdout_.find('\n');
      if (newline != std::string::npos) {
        std::string line = stdout_.substr(0, newline);
        // What follows the newline stays buffered for the next call; the line handed out is gone
        // from out() too.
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
    // A status already known skips the loop, so a second Wait returns the same value without
    // calling waitpid for a reaped child.
    while (status_ < 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by a signal gives 128 plus its number: SIGTERM is 15 and gives 143, so
        // dying of the signal does not pass for a clean stop with 0.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      std::this_thread::sleep_for(Ms(10));
    }
    // A time-out of 0 takes just what the pipes hold now. After the child's exit that is the rest
    // of its output.
    while (ReadSome(out_, stdout_, 0)) {
    }
    while (ReadSome(err_, stderr_, 0)) {
    }
    return status_;
  }

  // Call this before a Wait that reaps the child: afterwards the system may give the pid to
  // another process.
  void Signal(int signal) { ::kill(pid_, signal); }
  const std::string& out() const { return stdout_; }
  // Stays empty until Wait, the one method that reads the stderr pipe.
  const std::string& err() const { return stderr_; }

 private:
  // False stands for time-out, error and end of file alike, so the callers' loops stop on each of
  // them.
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
  // -1 until the child is reaped, so it also serves as the mark of a child still to be waited for.
  int status_ = -1;
  std::string stdout_;
  std::string stderr_;
};

// The process id keeps test processes that run side by side apart; within one process the same
// name gives the same path.
std::string Temp(const std::string& name) {
  return ::testing::TempDir() + "korvane_sim_" + std::to_string(::getpid()) + "_" + name;
}

// A file that cannot be opened reads as empty, so a missing file fails the text checks instead of
// throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself. With stat, a link left behind to a device that is gone would
  // count as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

const std::string S(1, '\x02');
const std::string E(1, '\x03');

TEST(Program, HelpListsTheOptionsAndExitsZero) {
  SimProcess sim({"--help"});
  EXPECT_EQ(sim.Wait(), 0);
  // rfind from position 0 can match only at the start, so this means "begins with"; the tests
  // below use the same form.
  EXPECT_EQ(sim.out().rfind("Usage: korvane-sim [OPTION]...", 0), 0u) << sim.out();
  for (const char* option :
       {"--module", "--config", "--link", "--baud", "--turnaround", "--state-file", "--verbose", "--silent", "--delay",
        "--chunks", "--stray-zero", "--garbage", "--error-rate", "--hangup-after", "--flood", "KORVANE_COM"})
    EXPECT_NE(sim.out().find(option), std::string::npos) << option;
}

// message is searched for within stderr. Where it ends in a newline it also pins the end of the
// line, so no "did you mean" may follow.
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

// `count` modules, each named once.
std::vector<std::string> Modules(int count) {
  std::vector<std::string> args;
  // Modules(3) gives -m 0 -m 1 -m 2. The limit is tried from both sides: 257 modules are refused,
  // 256 accepted.
  for (int address = 0; address < count; ++address) {
    args.push_back("-m");
    args.push_back(std::to_string(address));
  }
  return args;
}

// Some rows sit one step outside a limit, such as 65537 where 65536 is the largest. In
// NegativeDelay the value starts with a dash and must still be read as a value, not as an option.
// The row names become test names, so they have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ProgramRefuses,
    ::testing::Values(
        BadCommandLine{"UnknownOption", {"--bogus"}, "korvane-sim: unknown option '--bogus'\n"},
        BadCommandLine{"MissingValue", {"--module"}, "korvane-sim: --module wants a value (ADDR)"},
        BadCommandLine{"BadAddress", {"--module", "x1"}, "korvane-sim: --module wants a whole number, not 'x1'"},
        BadCommandLine{"BadBaud", {"--baud", "fast"}, "korvane-sim: --baud wants a whole number, not 'fast'"},
        BadCommandLine{"BadChunks", {"--chunks", "3"}, "takes 2 arguments"},
        BadCommandLine{"BadRate", {"--error-rate", "2"}, "korvane-sim: --error-rate must be between 0 and 1, not 2"},
        BadCommandLine{"MissingConfig",
                       {"--config", "/nonexistent/korvane.conf"},
                       "cannot read /nonexistent/korvane.conf: No such file"},
        BadCommandLine{"StrayArgument", {"--module", "1", "extra"}, "korvane-sim: unexpected argument 'extra'"},
        BadCommandLine{"Rfc2217WithoutTcp", {"--rfc2217"}, "korvane-sim: --rfc2217 needs --tcp HOST:PORT"},
        // A prefix is never taken for the option it begins, as in the tool.
        BadCommandLine{"PrefixOfOption",
                       {"--modul", "1"},
                       "korvane-sim: unknown option '--modul' (did you mean '--module'?)"},
        BadCommandLine{"MisspeltOption",
                       {"--modle", "1"},
                       "korvane-sim: unknown option '--modle' (did you mean '--module'?)"},
        BadCommandLine{"PrefixOfTwo",
                       {"--c", "x"},
                       "korvane-sim: unknown option '--c' (did you mean '--config' or '--chunks'?)"},
        BadCommandLine{"UnknownLetter", {"-a", "1"}, "korvane-sim: unknown option '-a'\n"},
        // Numbers within their limits, none negative.
        BadCommandLine{"HugeFlood",
                       {"--flood", "99999999999999"},
                       "korvane-sim: --flood must be between 0 and 1048576, not 99999999999999"},
        BadCommandLine{"NegativeDelay",
                       {"--delay", "-1"},
                       "korvane-sim: --delay must be between 0 and 3600000, not -1"},
        BadCommandLine{"NegativeTurnaround",
                       {"-t", "-5"},
                       "korvane-sim: --turnaround must be between 0 and 3600000, not -5"},
        BadCommandLine{"BaudPastInt64",
                       {"--baud", "99999999999999999999"},
                       "korvane-sim: --baud wants a whole number, not '99999999999999999999'"},
        BadCommandLine{"LongHangup",
                       {"--hangup-after", "65537"},
                       "korvane-sim: --hangup-after must be between 0 and 65536, not 65537"},
        BadCommandLine{"ZeroChunkSize",
                       {"--chunks", "0,5"},
                       "korvane-sim: --chunks: chunk size must be between 1 and 65536, not 0"},
        // Each address and each line setting once.
        BadCommandLine{"DuplicateModule", {"-m", "1", "--silent", "-m", "1"}, "korvane-sim: --module 1 given twice"},
        BadCommandLine{"DuplicateModuleSpeltOtherwise",
                       {"-m", "1", "--module=+1"},
                       "korvane-sim: --module +1 given twice"},
        BadCommandLine{"BaudTwice", {"--baud", "1", "-b", "2"}, "korvane-sim: --baud given twice"},
        BadCommandLine{"TooManyModules", Modules(257), "korvane-sim: more than 256 modules"},
        // A configuration that is no file, or one too large to be one.
        BadCommandLine{"ConfigDevZero", {"--config", "/dev/zero"}, "korvane-sim: /dev/zero: more than 1048576 bytes"},
        BadCommandLine{"ConfigDirectory", {"-c", "/"}, "korvane-sim: cannot read /: it is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Program, TakesTheMostModulesAndOptionsInAnyOfTheirSpellings) {
  std::vector<std::string> args = Modules(256);
  // 1048576 and 3600000 are the largest values that the refusals above allow for these two
  // options.
  for (const char* option : {"--baud=0", "-t0", "--flood", "1048576", "--delay", "3600000"}) args.push_back(option);
  SimProcess sim(args);
  EXPECT_EQ(sim.ReadLine().rfind("/dev/pts/", 0), 0u) << sim.err();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.err();
}

// Found at start, before anything is served or linked: a state file nobody
// can read is no state file.
TEST(Program, AnUnwritableStateFileStopsItAtStart) {
  const std::string directory = Temp("state_dir");
  ::mkdir(directory.c_str(), 0700);
  const std::string link = Temp("state_link");
  // Two ways to fail: the parent directory is missing, or the path is itself a directory.
  for (const std::string& state : {Temp("no_such_dir") + "/state.json", directory}) {
    SimProcess sim({"--state-file", state, "--link", link});
    // Status 1, where a bad command line or configuration gives 2.
    EXPECT_EQ(sim.Wait(), 1) << state;
    EXPECT_EQ(sim.out(), "") << state;
    EXPECT_EQ(sim.err().rfind("korvane-sim: --state-file: cannot ", 0), 0u) << sim.err();
    EXPECT_FALSE(Exists(link)) << state;
  }
  ::rmdir(directory.c_str());
}

TEST(Program, PrintsTheDeviceLinksItAndCleansUpOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    std::string link = Temp("link");
    SimProcess sim({"--module", "3", "--link", link});
    std::string device = sim.ReadLine();
    ASSERT_EQ(device.rfind("/dev/pts/", 0), 0u) << device << sim.err();
    // readlink adds no terminating zero; the zeroed array and the byte held back supply it.
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(device, target);
    {
      // Opening the link rather than the device shows that it leads to a working line. The inner
      // block ends host's life before the signal goes out.
      HostLine host(link);
      // Channel 2 of a default module reads 2 * 512 = 1024.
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
  // The first run removed its link when it stopped, so this creates a regular file instead of
  // writing through a link.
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
  // The state is on disk before the device line is printed, so no wait is needed here.
  EXPECT_NE(ReadFile(state).find("\"address\":-2"), std::string::npos);
  HostLine host(device);
  // Channel 3 with the value 0250 makes the fourth entry of the list 250.
  ASSERT_EQ(host.Ask("#1D30250$", "OK"), "OK");
  // Written before the reply left, so it is there already.
  EXPECT_NE(ReadFile(state).find("\"analog_outputs\":[0,0,0,250,0,0,0,0]"), std::string::npos) << ReadFile(state);
  // C addresses the upper sixteen outputs: channel 15 is output 16 + 15 = 31, the last in the
  // list.
  ASSERT_EQ(host.Ask("#-2C151$", "OK"), "OK");
  std::string json = ReadFile(state);
  EXPECT_NE(json.find("\"digital_outputs\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]"),
            std::string::npos)
      << json;

  // SIGUSR1 prints the state as one line on stdout. No command comes between reading the file and
  // the signal, so both must agree; the newline that ReadLine removed is put back to compare them.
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
  // Order matters: --silent belongs to module 6 and --garbage to module 5. Naming 5 again picks
  // the module from the file and keeps its inputs, or the 0077 below would be lost.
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
  // Control bytes are logged as escapes, and the garbage appears in front of the reply as it was
  // sent.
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
  // No module is named, so the fault falls on the default one, which has address 1.
  SimProcess sim({"--hangup-after", "1"});
  std::string device = sim.ReadLine();
  ASSERT_FALSE(device.empty());
  {
    HostLine host(device);
    // The reply is cut after one byte, so its ETX does not arrive and the returned text is not
    // checked.
    host.Ask("#1F$", E, Ms(1000));
    EXPECT_TRUE(host.hung_up());
  }
  // No signal is sent: the program ends by itself, with status 0, once the line is closed.
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_NE(sim.err().find("hung up"), std::string::npos) << sim.err();
}

}  // namespace
}  // namespace korvane::sim
