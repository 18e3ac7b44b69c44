// The Linux serial line on a pseudo-terminal: device names, reads of exactly
// what is waiting, zero bytes, whole writes, the wait.
#include "u232/u232.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "terminal.h"

namespace u232 {
namespace {

// Checks the serial functions first without a line, for port naming, invalid handles and open
// errors, and then over a pseudo-terminal. There the PtyLine fixture opens one end through the
// library while the test plays the peer on the other, so bytes can be followed both ways. The
// naming test changes process-wide environment variables and has to clear them again.
TEST(ComDeviceName, MapsPortNumbersToDevices) {
  unsetenv("KORVANE_COM1");
  unsetenv("KORVANE_COM12");
  unsetenv("KORVANE_COM0");
  unsetenv("KORVANE_COM-1");
  // Numbers start at 1 and devices at 0, so port n maps to ttyS(n-1).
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
  // Left set, this would give port 0 a device and break OpenFailureSaysWhy, which expects it to
  // have none.
  unsetenv("KORVANE_COM0");
  unsetenv("KORVANE_COM12");
}

TEST(ComPort, InvalidHandleDoesNothing) {
  EXPECT_FALSE(WriteComString(InvalidHandle, "#1A3$"));
  EXPECT_EQ(ComBytesWaiting(InvalidHandle), 0u);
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

class PtyLine : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = OpenComDevice(pty.path(), 115200);
    // A fatal failure here skips the test body, but TearDown still runs and then closes
    // InvalidHandle, which is allowed.
    ASSERT_NE(handle, InvalidHandle);
  }
  void TearDown() override { CloseComPort(handle); }
  // Counts everything waiting, so earlier input must have been read first. After about 200 ms it
  // gives up silently and leaves the failure to the caller's own checks.
  void SendFromPeer(const std::string& bytes) {
    ASSERT_TRUE(pty.WriteAll(bytes));
    // Wait until the line discipline has passed everything through.
    for (int i = 0; i < 200 && ComBytesWaiting(handle) < bytes.size(); ++i) usleep(1000);
  }
  // The library opens the only slave descriptor.
  korvane::testing::PseudoTerminal pty{korvane::testing::PseudoTerminal::LeaveSlave};
  Handle handle = InvalidHandle;
};

TEST_F(PtyLine, NothingWaitingReadsNothing) {
  EXPECT_EQ(ComBytesWaiting(handle), 0u);
  EXPECT_EQ(ReadComString(handle), "");
}

TEST_F(PtyLine, ZeroBytesAreKept) {
  SendFromPeer(std::string("A\0B", 3));
  EXPECT_EQ(ReadComString(handle), std::string("A\0B", 3));
}

TEST_F(PtyLine, AThousandWaitingBytesComeInOneRead) {
  std::string bytes;
  // Repeating digits make lost or reordered bytes visible in the comparison.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('0' + i % 10));
  SendFromPeer(bytes);
  EXPECT_EQ(ComBytesWaiting(handle), 1000u);
  EXPECT_EQ(ReadComString(handle), bytes);
  EXPECT_EQ(ComBytesWaiting(handle), 0u);
}

TEST_F(PtyLine, WriteSendsExactlyTheFrame) {
  EXPECT_TRUE(WriteComString(handle, "#1A3$"));
  // An empty write succeeds and adds nothing to the frame.
  EXPECT_TRUE(WriteComString(handle, ""));
  EXPECT_EQ(pty.ReadUntil("#1A3$", korvane::testing::Ms(2000)), "#1A3$");
}

TEST_F(PtyLine, WaitReturnsWhenBytesArriveOrTheTimeIsUp) {
  auto start = std::chrono::steady_clock::now();
  WaitComBytes(handle, 50);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  std::thread peer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pty.WriteAll("OK");
  });
  start = std::chrono::steady_clock::now();
  WaitComBytes(handle, 2000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // Joined before the test ends, because the thread uses pty and destroying a joinable std::thread
  // terminates the program. The check above is an EXPECT, so this line is reached even when it
  // fails.
  peer.join();
  EXPECT_GT(ComBytesWaiting(handle), 0u);
}

TEST_F(PtyLine, ASecondOpenOfAHeldDeviceFails) {
  std::string why;
  // SetUp already holds the device, so this second open must be refused.
  EXPECT_EQ(OpenComDevice(pty.path(), 9600, &why), InvalidHandle);
  EXPECT_EQ(why, "device is busy");
}

}  // namespace
}  // namespace u232
