// SPDX-License-Identifier: MIT
// The real libkorvane.so over a pseudo-terminal: a scripted module peer on the
// master side, the library's port mapped to the slave through KORVANE_COM5.
// Each test runs in its own process, so the process-wide port starts closed.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "korvane.h"
#include "pty_peer.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

namespace {

using korvane::testing::PtyPeer;
using korvane::testing::Stx;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KORVANE_COM5", peer.path().c_str(), 1);
    ASSERT_EQ(InitPort(5, 9600), 0);
  }
  void TearDown() override { ClosePort(); }

  // Answers fixed frames with fixed replies; anything else gets silence.
  void Answer(std::map<std::string, std::string> replies) {
    peer.SetResponder([replies = std::move(replies)](std::string_view frame) {
      auto it = replies.find(std::string(frame));
      return it == replies.end() ? std::string() : it->second;
    });
  }

  PtyPeer peer;
};

TEST_F(CInterface, EveryOperationSendsItsFrameAndReadsItsReply) {
  Answer({{"#1A3$", Stx("0512") + "OK"},
          {"#12L$", Stx("00010002000300040005000600070008") + "OK"},
          {"#2D00047$", "OK"},
          {"#3E5$", Stx("1")},
          {"#3U2$", Stx("1")},
          {"#3F$", Stx("9")},
          {"#3V$", Stx("65535")},
          {"#1S071$", "OK"},
          {"#1C020$", "OK"}});

  int32_t address = 1;
  float value = 0;
  EXPECT_EQ(ADIn(&address, 3, &value), StatusOk);
  EXPECT_EQ(value, 512.0f);

  address = 12;
  int32_t values[8] = {};
  EXPECT_EQ(AD8In(&address, values), StatusOk);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(values[i], i + 1);

  address = 2;
  EXPECT_EQ(DAOut(&address, 0, 47.0f), StatusOk);

  address = 3;
  int32_t state = -1;
  EXPECT_EQ(DigIn(&address, 5, &state), StatusOk);
  EXPECT_EQ(state, 1);
  state = -1;
  EXPECT_EQ(DigInExt(&address, 2, &state), StatusOk);
  EXPECT_EQ(state, 1);
  int32_t bits = -1;
  EXPECT_EQ(Dig4In(&address, &bits), StatusOk);
  EXPECT_EQ(bits, 9);
  EXPECT_EQ(Dig16In(&address, &bits), StatusOk);
  EXPECT_EQ(bits, 65535);

  address = 1;
  EXPECT_EQ(DigOut(&address, 7, 1), StatusOk);
  EXPECT_EQ(DigOut(&address, 18, 0), StatusOk);
  EXPECT_EQ(address, 1);

  EXPECT_EQ(peer.frames(), (std::vector<std::string>{"#1A3$", "#12L$", "#2D00047$", "#3E5$", "#3U2$", "#3F$", "#3V$",
                                                     "#1S071$", "#1C020$"}));
}

// The C++ operations refuse these arguments (a module would read their frame
// as another command); a C host still gets exactly the frames it always got.
TEST_F(CInterface, ArgumentsTheCoreRefusesStillGoOutAsTheyAre) {
  Answer({{"#2D120005$", "OK"},
          {"#2D-10005$", "OK"},
          {"#1A-1$", Stx("0007") + "OK"},
          {"#1E-3$", Stx("1")},
          {"#1U-3$", Stx("1")},
          {"#1S-011$", "OK"},
          {"#1C1001$", "OK"},
          {"#1S072$", "OK"}});
  int32_t address = 2;
  EXPECT_EQ(DAOut(&address, 12, 5.0f), StatusOk);
  EXPECT_EQ(DAOut(&address, -1, 5.0f), StatusOk);
  address = 1;
  float value = 0;
  EXPECT_EQ(ADIn(&address, -1, &value), StatusOk);
  EXPECT_EQ(value, 7.0f);
  int32_t state = -1;
  EXPECT_EQ(DigIn(&address, -3, &state), StatusOk);
  EXPECT_EQ(DigInExt(&address, -3, &state), StatusOk);
  EXPECT_EQ(DigOut(&address, -1, 1), StatusOk);
  EXPECT_EQ(DigOut(&address, 116, 1), StatusOk);
  EXPECT_EQ(DigOut(&address, 7, 2), StatusOk);
  EXPECT_EQ(address, 1);
  EXPECT_EQ(peer.frames(), (std::vector<std::string>{"#2D120005$", "#2D-10005$", "#1A-1$", "#1E-3$", "#1U-3$",
                                                     "#1S-011$", "#1C1001$", "#1S072$"}));
}

TEST_F(CInterface, ModuleErrorSetsTheAddressToMinusOne) {
  Answer({{"#4D10001$", "ER"}});
  int32_t address = 4;
  auto start = Clock::now();
  EXPECT_EQ(DAOut(&address, 1, 1.0f), StatusModuleError);
  EXPECT_LT(Seconds(Clock::now() - start), 1.0);  // "ER" ends the wait
  EXPECT_EQ(address, -1);
}

TEST_F(CInterface, SilentModuleWaitsTheFullDeadlineWithoutSpinning) {
  int32_t address = 9;
  float value = 7;
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  EXPECT_EQ(ADIn(&address, 0, &value), StatusNoReply);
  const double waited = Seconds(Clock::now() - start);
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 3.5);
  EXPECT_LT(CpuSeconds() - cpu, 0.3) << "the wait must block, not poll";
  EXPECT_EQ(address, -1);
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(peer.frames(), std::vector<std::string>{"#9A0$"});
}

TEST_F(CInterface, HungUpPeerEndsAtTheDeadlineWithoutSpinning) {
  peer.SetResponder([&](std::string_view) {
    peer.HangUp();
    return std::string();
  });
  int32_t address = 1;
  int32_t state = 5;
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  EXPECT_EQ(DigIn(&address, 0, &state), StatusNoReply);
  const double waited = Seconds(Clock::now() - start);
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 3.5);
  EXPECT_LT(CpuSeconds() - cpu, 0.3);
  EXPECT_EQ(state, 5);
}

TEST_F(CInterface, StaleInputIsNotTakenForTheNextReply) {
  Answer({{"#1A0$", Stx("0100") + "OK"}});
  peer.Send(Stx("9999") + "OK");  // a late reply of some earlier exchange
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int32_t address = 1;
  float value = 0;
  EXPECT_EQ(ADIn(&address, 0, &value), StatusOk);
  EXPECT_EQ(value, 100.0f);
}

TEST_F(CInterface, ZeroByteBeforeTheReplyDoesNotHideIt) {
  Answer({{"#1A0$", std::string("\0", 1) + Stx("0512") + "OK"}, {"#1S001$", std::string("\0OK", 3)}});
  int32_t address = 1;
  float value = 0;
  auto start = Clock::now();
  EXPECT_EQ(ADIn(&address, 0, &value), StatusOk);
  EXPECT_EQ(value, 512.0f);
  EXPECT_EQ(DigOut(&address, 0, 1), StatusOk);
  EXPECT_LT(Seconds(Clock::now() - start), 1.0);
}

TEST_F(CInterface, DAOutClampsValuesBeyondTheRange) {
  Answer({{"#1D02147483647$", "OK"}, {"#1D0-2147483648$", "OK"}, {"#1D00000$", "OK"}});
  int32_t address = 1;
  EXPECT_EQ(DAOut(&address, 0, 4294967296.0f), StatusOk);
  EXPECT_EQ(DAOut(&address, 0, -1e30f), StatusOk);
  EXPECT_EQ(DAOut(&address, 0, std::nanf("")), StatusOk);
  EXPECT_EQ(address, 1);
}

TEST_F(CInterface, CallsFromSeveralThreadsNeverInterleave) {
  // Each module answers with its own address: a reading that belongs to
  // another thread's module would show.
  peer.SetResponder([](std::string_view frame) {
    std::string address(frame.substr(1, frame.size() - 3));
    return Stx(address);
  });
  constexpr int ThreadCount = 4;
  constexpr int CallsPerThread = 40;
  std::vector<std::thread> threads;
  std::vector<int> wrong(ThreadCount, 0);
  for (int t = 0; t < ThreadCount; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < CallsPerThread; ++i) {
        int32_t address = 10 + t;
        int32_t bits = -1;
        if (Dig16In(&address, &bits) != StatusOk || bits != 10 + t) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < ThreadCount; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST_F(CInterface, CallsGetTheLineInTheOrderTheyAskedForIt) {
  // Two threads call back to back on a module that takes 30 ms to answer; a
  // third thread's ClosePort must wait for at most the calls already in
  // progress or queued before it, not for whoever grabs the lock next.
  peer.SetResponder([](std::string_view) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return Stx("1");
  });
  std::atomic<bool> stop{false};
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      while (!stop) {
        int32_t address = 1;
        int32_t state = 0;
        DigIn(&address, 0, &state);
        ++done;
      }
    });
  }
  while (done < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int most = 0;
  for (int round = 0; round < 5; ++round) {
    const int before = done;
    EXPECT_EQ(ClosePort(), 0);
    most = std::max(most, done - before);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_LE(most, 3) << "ClosePort waited behind calls that asked after it";
}

TEST_F(CInterface, ClosePortThenTheNextCallReopens) {
  Answer({{"#1E0$", Stx("1")}});
  EXPECT_EQ(ClosePort(), 0);
  EXPECT_EQ(ClosePort(), 0);
  int32_t address = 1;
  int32_t state = 0;
  EXPECT_EQ(DigIn(&address, 0, &state), StatusOk);
  EXPECT_EQ(state, 1);
}

TEST_F(CInterface, LineIsRawAtTheBaudRateGiven) {
  ClosePort();
  ASSERT_EQ(InitPort(5, 12345), 0);  // no standard rate
  // The held slave of the pair shows the settings the library made.
  int fd = open(peer.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios2 tio{};
  ASSERT_EQ(ioctl(fd, TCGETS2, &tio), 0);
  close(fd);
  EXPECT_EQ(tio.c_ospeed, 12345u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  EXPECT_NE(tio.c_cflag & CREAD, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

// Runs the C host as a second process against the same port.
std::string RunHost(const std::string& args, const std::string& environment = "") {
  return korvane::testing::CommandOutput(environment + " " + std::string(KORVANE_C_HOST) + " " + args + " 2>&1");
}

TEST_F(CInterface, SecondProcessCannotOpenAHeldPort) {
  Answer({{"#1A0$", Stx("0042") + "OK"}});
  EXPECT_EQ(RunHost("5 9600 1 0"), "init -1\n");
  // The holder's exchanges go on undisturbed.
  int32_t address = 1;
  float value = 0;
  EXPECT_EQ(ADIn(&address, 0, &value), StatusOk);
  EXPECT_EQ(value, 42.0f);
  // Once released, the other process opens it and reads through it.
  ClosePort();
  EXPECT_EQ(RunHost("5 9600 1 0"), "init 0\nadin 0 42.0\n");
}

// KORVANE_TRACE traces a host that knows nothing of it: the open, the frame,
// the reply bytes and each call land in the file; without it nothing is written.
TEST_F(CInterface, TraceFileHoldsTheFramesRepliesAndCallsOfAnUnchangedHost) {
  Answer({{"#1A0$", Stx("0042") + "OK"}});
  ClosePort();
  char dir[] = "/tmp/korvane-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace.txt";
  EXPECT_EQ(RunHost("5 9600 1 0", "KORVANE_TRACE=" + trace), "init 0\nadin 0 42.0\n");
  std::ifstream in(trace);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* expected :
       {" (port 5) at 9600 baud\n", "] opened /dev/", "] InitPort: status 0 (ok), ", "] -> #1A0$\n",
        "] <- \\x020042\\x03OK\n", "] ADIn: status 0 (ok), ", "] ClosePort: status 0 (ok), "}) {
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected << " in\n" << text.str();
  }
  std::remove(trace.c_str());

  // Unset, empty or unwritable: the host runs as before and no file appears.
  EXPECT_EQ(RunHost("5 9600 1 0"), "init 0\nadin 0 42.0\n");
  EXPECT_EQ(RunHost("5 9600 1 0", "KORVANE_TRACE="), "init 0\nadin 0 42.0\n");
  EXPECT_EQ(RunHost("5 9600 1 0", "KORVANE_TRACE=" + std::string(dir) + "/missing/trace.txt"), "init 0\nadin 0 42.0\n");
  EXPECT_FALSE(std::ifstream(trace).good());
  rmdir(dir);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// KORVANE_COM2 naming a regular file: InitPort refuses it with the file left
// byte for byte, and the trace says why in the words of a failed open.
TEST(PortMapping, ARegularFileIsRefusedAndLeftAsItWas) {
  char dir[] = "/tmp/korvane-file-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/notes.txt";
  const std::string words =
      "notes\n#1A0$\x02"
      "0042\x03OK\n";
  std::ofstream(file, std::ios::binary) << words;
  const std::string trace = std::string(dir) + "/trace.txt";
  EXPECT_EQ(RunHost("2 9600 1 0", "KORVANE_COM2=" + file + " KORVANE_TRACE=" + trace), "init -1\n");
  EXPECT_EQ(FileText(file), words);
  const std::string traced = FileText(trace);
  for (const std::string& expected : {"] could not open " + file + " (port 2): not a serial device (a regular file)\n",
                                      "] InitPort: status -1 (could not open " + file + " (port 2)), "}) {
    EXPECT_NE(traced.find(expected), std::string::npos) << expected << " in\n" << traced;
  }
  std::remove(file.c_str());
  std::remove(trace.c_str());
  rmdir(dir);
}

// The trace cannot hold the host up: a FIFO nobody reads is no trace, one
// whose reader never drains loses lines, not time.
TEST_F(CInterface, ATraceFifoWithoutAReaderOrThatNobodyDrainsNeverBlocks) {
  Answer({{"#1A0$", Stx("0042") + "OK"}});
  ClosePort();
  char dir[] = "/tmp/korvane-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/trace";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string host = "timeout 20 " + std::string(KORVANE_C_HOST) + " 5 9600 1 0 2>&1";

  auto start = Clock::now();
  EXPECT_EQ(korvane::testing::CommandOutput("KORVANE_TRACE=" + fifo + " " + host), "init 0\nadin 0 42.0\n");
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);

  // A reader that holds the FIFO open and never reads; the pipe is full.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int filler = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  for (int i = 0; i < 1024 && write(filler, block.data(), block.size()) > 0; ++i) {
  }
  start = Clock::now();
  EXPECT_EQ(korvane::testing::CommandOutput("KORVANE_TRACE=" + fifo + " " + host), "init 0\nadin 0 42.0\n");
  EXPECT_LT(Seconds(Clock::now() - start), 2.0);
  close(filler);
  close(reader);
  std::remove(fifo.c_str());
  rmdir(dir);
}

// A host whose standard error is closed, traced to "-": the port must not
// take descriptor 2, or every trace line (and so every frame) goes out on
// the line as well.
TEST_F(CInterface, TraceToAClosedStandardErrorSendsEachFrameOnce) {
  Answer({{"#1A0$", Stx("0042") + "OK"}});
  ClosePort();
  EXPECT_EQ(korvane::testing::CommandOutput("KORVANE_TRACE=- " + std::string(KORVANE_C_HOST) + " 5 9600 1 0 2>&-"),
            "init 0\nadin 0 42.0\n");
  EXPECT_EQ(peer.frames(), std::vector<std::string>{"#1A0$"});
}

TEST(PortMapping, EnvironmentNamesTheDeviceOtherwiseTtyS) {
  PtyPeer peer([](std::string_view) { return Stx("1"); });
  setenv("KORVANE_COM7", peer.path().c_str(), 1);
  EXPECT_EQ(InitPort(7, 9600), 0);
  ClosePort();
  setenv("KORVANE_COM7", "", 1);  // empty: as if unset, /dev/ttyS6
  setenv("KORVANE_COM0", peer.path().c_str(), 1);
  EXPECT_EQ(InitPort(0, 9600), 0);  // port 0 has a device only through the variable
  ClosePort();
  unsetenv("KORVANE_COM0");
  EXPECT_EQ(InitPort(0, 9600), -1);
  EXPECT_EQ(InitPort(-3, 9600), -1);
  setenv("KORVANE_COM8", "/dev/korvane-no-such-device", 1);
  EXPECT_EQ(InitPort(8, 9600), -1);
  int32_t address = 2;
  int32_t state = 3;
  EXPECT_EQ(DigIn(&address, 0, &state), StatusPortNotOpen);  // retries port 8, sends nothing
  EXPECT_EQ(address, 2);
  EXPECT_EQ(state, 3);
}

TEST(PortMapping, ChannelOperationBeforeInitPortTriesPortZero) {
  unsetenv("KORVANE_COM0");
  int32_t address = 1;
  float value = 3;
  EXPECT_EQ(ADIn(&address, 0, &value), StatusPortNotOpen);
  EXPECT_EQ(value, -1.0f);
  EXPECT_EQ(address, 1);
}

}  // namespace
