// SPDX-License-Identifier: MIT
// The Linux serial line on a pseudo-terminal: device names, reads of exactly
// what is waiting, zero bytes, whole writes, the wait.
#include "os/serial_port.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "korvane/port.h"
#include "terminal.h"

namespace serial {
namespace {

TEST(ComDeviceName, MapsPortNumbersToDevices) {
  unsetenv("KORVANE_COM1");
  unsetenv("KORVANE_COM12");
  unsetenv("KORVANE_COM0");
  unsetenv("KORVANE_COM-1");
  EXPECT_EQ(ComDeviceName(1), "/dev/ttyS0");
  EXPECT_EQ(ComDeviceName(12), "/dev/ttyS11");
  EXPECT_EQ(ComDeviceName(0), "");
  EXPECT_EQ(ComDeviceName(-1), "");
  setenv("KORVANE_COM12", "/dev/ttyUSB0", 1);
  EXPECT_EQ(ComDeviceName(12), "/dev/ttyUSB0");
  setenv("KORVANE_COM12", "", 1);
  EXPECT_EQ(ComDeviceName(12), "/dev/ttyS11");
  setenv("KORVANE_COM0", "/dev/ttyACM0", 1);
  EXPECT_EQ(ComDeviceName(0), "/dev/ttyACM0");
  unsetenv("KORVANE_COM0");
  unsetenv("KORVANE_COM12");
}

TEST(ComPort, InvalidHandleDoesNothing) {
  EXPECT_FALSE(Write(InvalidHandle, "#1A3$"));
  EXPECT_EQ(BytesWaiting(InvalidHandle), 0u);
  EXPECT_EQ(ReadComString(InvalidHandle), "");
  CloseComPort(InvalidHandle);
}

TEST(ComPort, OpenFailureSaysWhy) {
  std::string why;
  EXPECT_EQ(OpenComDevice("/dev/korvane-no-such-device", 9600, &why), InvalidHandle);
  EXPECT_EQ(why, "no such device");
  EXPECT_EQ(OpenComPort(0, 9600, &why), InvalidHandle);
  EXPECT_EQ(why, "port 0 names no device");
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Only a terminal is a serial line: everything else a path can name is
// refused before a byte is read or written.
// The line settings the library needs hold only while it holds the port: a
// terminal left in line-editing mode with echo at 2400 baud is that again
// after ClosePort, and after the close of a line found gone that reopens.
TEST(ComPort, TheCloseGivesTheTerminalBackItsSettings) {
  korvane::testing::PseudoTerminal pty(korvane::testing::PseudoTerminal::LeaveSlave);
  const int console = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // the terminal's own user
  ASSERT_GE(console, 0);
  termios cooked{};
  ASSERT_EQ(tcgetattr(console, &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG;
  cooked.c_oflag |= OPOST;
  cfsetispeed(&cooked, B2400);
  cfsetospeed(&cooked, B2400);
  ASSERT_EQ(tcsetattr(console, TCSANOW, &cooked), 0);
  const auto cooked_now = [&] {
    termios now{};
    EXPECT_EQ(tcgetattr(console, &now), 0);
    return (now.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG) && (now.c_oflag & OPOST) != 0 &&
           cfgetospeed(&now) == B2400;
  };

  korvane::Port port(korvane::Port::FixedLineOpener(pty.path()));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(port.InitPort(1, 9600), 0);
    EXPECT_FALSE(cooked_now()) << "the open leaves the terminal as it was";
    if (round == 0) {
      EXPECT_EQ(port.ClosePort(), 0);
    } else {
      EXPECT_NE(port.ReopenPort(), nullptr);  // the close of a lost line, then the open again
      EXPECT_FALSE(cooked_now());
      EXPECT_EQ(port.ClosePort(), 0);
    }
    EXPECT_TRUE(cooked_now()) << "round " << round;
  }
  close(console);
}

// A writer blocked in opening a FIFO waits for its reader; refusing the
// FIFO as a device must not be that reader (the writer's data would go
// nowhere, its write fail with EPIPE).
TEST(ComPort, RefusingAFifoLeavesItsBlockedWriterWaiting) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/korvane-serial-fifo-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> opened{false};
  std::atomic<long> written{0};
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until a reader comes
    opened = true;
    signal(SIGPIPE, SIG_IGN);
    written = write(fd, "#1A3$", 5);
    close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string why;
  EXPECT_EQ(OpenComDevice(fifo, 9600, &why), InvalidHandle);
  EXPECT_EQ(why, "not a serial device (a FIFO)");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(opened) << "the refusal opened the FIFO and let the writer through";
  // The writer's own reader comes: its bytes arrive whole.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  pollfd data{reader, POLLIN, 0};
  EXPECT_EQ(poll(&data, 1, 5000), 1);
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof got), 5);
  writer.join();
  close(reader);
  EXPECT_EQ(written, 5);
  fs::remove_all(dir);
}

TEST(ComPort, APathThatIsNoTerminalIsRefusedAndLeftAsItWas) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/korvane-serial-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const std::string file = dir / "notes.txt";
  const std::string words =
      "line one\n\x02"
      "0042\x03OK\n";
  std::ofstream(file, std::ios::binary) << words;
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  const struct {
    std::string path;
    std::string why;
  } refused[] = {
      {file, "not a serial device (a regular file)"},
      {fifo, "not a serial device (a FIFO)"},
      {dir.string(), "not a serial device (a directory)"},
      {"/dev/null", "not a serial device (not a terminal)"},
  };
  for (const auto& [path, reason] : refused) {
    std::string why;
    EXPECT_EQ(OpenComDevice(path, 9600, &why), InvalidHandle) << path;
    EXPECT_EQ(why, reason) << path;
  }
  EXPECT_EQ(Contents(file), words);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Nothing was written into the FIFO either.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);
  close(reader);

  setenv("KORVANE_COM2", file.c_str(), 1);
  std::string why;
  EXPECT_EQ(OpenComPort(2, 9600, &why), InvalidHandle);
  EXPECT_EQ(why, file + ": not a serial device (a regular file)");
  unsetenv("KORVANE_COM2");
  EXPECT_EQ(Contents(file), words);
  fs::remove_all(dir);
}

// A host that closed its standard streams: the port still never gets one of
// their descriptors, so nothing the host writes to them reaches the line.
TEST(ComPort, ThePortNeverTakesDescriptorsZeroToTwo) {
  korvane::testing::PseudoTerminal pty;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(0);
    close(1);
    close(2);
    const Handle handle = OpenComDevice(pty.path(), 9600);
    _exit(handle == InvalidHandle ? 2 : handle > 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the port took a standard descriptor; 2: it did not open";
}

class PtyLine : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = OpenComDevice(pty.path(), 115200);
    ASSERT_NE(handle, InvalidHandle);
  }
  void TearDown() override { CloseComPort(handle); }
  void SendFromPeer(const std::string& bytes) {
    ASSERT_TRUE(pty.WriteAll(bytes));
    // Wait until the line discipline has passed everything through.
    for (int i = 0; i < 200 && BytesWaiting(handle) < bytes.size(); ++i) usleep(1000);
  }
  // The library opens the only slave descriptor.
  korvane::testing::PseudoTerminal pty{korvane::testing::PseudoTerminal::LeaveSlave};
  Handle handle = InvalidHandle;
};

TEST_F(PtyLine, NothingWaitingReadsNothing) {
  EXPECT_EQ(BytesWaiting(handle), 0u);
  EXPECT_EQ(ReadComString(handle), "");
}

TEST_F(PtyLine, ZeroBytesAreKept) {
  SendFromPeer(std::string("A\0B", 3));
  EXPECT_EQ(ReadComString(handle), std::string("A\0B", 3));
}

TEST_F(PtyLine, AThousandWaitingBytesComeInOneRead) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('0' + i % 10));
  SendFromPeer(bytes);
  EXPECT_EQ(BytesWaiting(handle), 1000u);
  EXPECT_EQ(ReadComString(handle), bytes);
  EXPECT_EQ(BytesWaiting(handle), 0u);
}

TEST_F(PtyLine, WriteSendsExactlyTheFrame) {
  EXPECT_TRUE(Write(handle, "#1A3$"));
  EXPECT_TRUE(Write(handle, ""));
  EXPECT_EQ(pty.ReadUntil("#1A3$", korvane::testing::Ms(2000)), "#1A3$");
}

TEST_F(PtyLine, WaitReturnsWhenBytesArriveOrTheTimeIsUp) {
  auto start = std::chrono::steady_clock::now();
  WaitBytes(handle, 50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  std::thread peer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.WriteAll("OK");
  });
  start = std::chrono::steady_clock::now();
  WaitBytes(handle, 2000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  peer.join();
  EXPECT_GT(BytesWaiting(handle), 0u);
}

// One non-blocking read tells the three states apart, with no count asked.
TEST_F(PtyLine, ReadNowTellsBytesNothingAndGoneApart) {
  char buffer[64];
  std::uint32_t got = 99;
  EXPECT_EQ(ReadComNow(handle, buffer, sizeof buffer, &got), ReadNow::Nothing);
  EXPECT_EQ(got, 0u);
  SendFromPeer("OK");
  EXPECT_EQ(ReadComNow(handle, buffer, sizeof buffer, &got), ReadNow::Bytes);
  EXPECT_EQ(std::string(buffer, got), "OK");
  pty.HangUp();
  EXPECT_TRUE(WaitComReadable(handle, 1000));  // a hang-up wakes the wait
  EXPECT_EQ(ReadComNow(handle, buffer, sizeof buffer, &got), ReadNow::Gone);
}

TEST_F(PtyLine, ASecondOpenOfAHeldDeviceFails) {
  std::string why;
  EXPECT_EQ(OpenComDevice(pty.path(), 9600, &why), InvalidHandle);
  EXPECT_EQ(why, "device is busy");
}

}  // namespace
}  // namespace serial
