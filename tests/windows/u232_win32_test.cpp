// The Win32 serial line on its own. Cases that need a port read its number
// from KORVANE_TEST_COM (scripts/ci/windows.sh points it at the scripted
// module's COM3) and are skipped without it.
#include "thread_time.h"
#include "u232/u232.h"
#include "u232/u232_win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using korvane::testing::ThreadCpuMs;

int TestPort() {
  const char* number = std::getenv("KORVANE_TEST_COM");
  return number != nullptr ? std::atoi(number) : 0;
}

TEST(ComDeviceName, NamesComPortsFromOneUpAndNothingBelow) {
  const struct {
    std::int32_t number;
    const char* device;
  } cases[] = {{1, "\\\\.\\COM1"}, {9, "\\\\.\\COM9"}, {12, "\\\\.\\COM12"}, {256, "\\\\.\\COM256"},
               {0, ""},          {-1, ""},          {-12, ""}};
  for (const auto& c : cases) EXPECT_EQ(u232::ComDeviceName(c.number), c.device) << c.number;
}

TEST(OpenComPort, PortsThatNameNoDeviceDoNotOpen) {
  for (std::int32_t number : {0, -1}) {
    std::string why;
    EXPECT_EQ(u232::OpenComPort(number, 9600, &why), u232::InvalidHandle) << number;
    EXPECT_FALSE(why.empty());
  }
}

TEST(OpenComDevice, AMissingDeviceSaysSo) {
  std::string why;
  EXPECT_EQ(u232::OpenComDevice("\\\\.\\COM251", 9600, &why), u232::InvalidHandle);
  EXPECT_EQ(why, "no such device");
}

TEST(InvalidHandle, EveryOperationIsHarmless) {
  EXPECT_FALSE(u232::WriteComString(u232::InvalidHandle, "#1A0$"));
  EXPECT_EQ(u232::ComBytesWaiting(u232::InvalidHandle), 0u);
  EXPECT_EQ(u232::ReadComString(u232::InvalidHandle), "");
  u232::CloseComPort(u232::InvalidHandle);
}

TEST(WaitComBytes, WaitsTheFullTimeWithoutSpinning) {
  // Nothing can arrive on no port: the wait lasts its time, mostly asleep.
  const double cpu = ThreadCpuMs();
  const std::uint32_t start = u232::TickCount();
  u232::WaitComBytes(u232::InvalidHandle, 300);
  const std::uint32_t waited = u232::TickCount() - start;
  EXPECT_GE(waited, 300u);
  EXPECT_LT(waited, 1500u);
  EXPECT_LT(ThreadCpuMs() - cpu, 150.0);
}

std::uint32_t FlagsWord(const DCB& dcb) {
  std::uint32_t flags;
  std::memcpy(&flags, reinterpret_cast<const unsigned char*>(&dcb) + offsetof(DCB, BaudRate) + sizeof(DWORD),
              sizeof flags);
  return flags;
}

TEST(ApplyLineSettings, SetsEightNoneOneClearsEveryFlagBitAndKeepsTheRest) {
  for (std::int32_t baud : {9600, 115200, 12345}) {
    DCB delivered;
    std::memset(&delivered, 0xa5, sizeof delivered);  // every bit of every member set to something
    delivered.DCBlength = sizeof delivered;
    DCB dcb = delivered;
    u232::win32::ApplyLineSettings(dcb, baud);

    EXPECT_EQ(dcb.BaudRate, static_cast<DWORD>(baud));  // as given, no list of rates
    EXPECT_EQ(FlagsWord(dcb), 0u);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);

    // Everything else byte for byte as delivered.
    DCB expected = delivered;
    expected.BaudRate = dcb.BaudRate;
    std::memset(reinterpret_cast<unsigned char*>(&expected) + offsetof(DCB, BaudRate) + sizeof(DWORD), 0, 4);
    expected.ByteSize = dcb.ByteSize;
    expected.Parity = dcb.Parity;
    expected.StopBits = dcb.StopBits;
    EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0) << baud;
  }
}

TEST(ComLine, TheDriverReportsTheLineSettings) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  std::string why;
  const u232::Handle port = u232::OpenComPort(number, 19200, &why);
  ASSERT_NE(port, u232::InvalidHandle) << why;
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(reinterpret_cast<HANDLE>(port), &dcb));
  // What a driver reads back; a pseudo-terminal has no modem lines to report
  // DTR and RTS from, so those are not asked.
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fOutX | dcb.fInX | dcb.fParity, 0u);
  u232::CloseComPort(port);
}

TEST(ComLine, AWholeReplyComesBackInOneReadZeroBytesIncluded) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  const u232::Handle port = u232::OpenComPort(number, 9600);
  ASSERT_NE(port, u232::InvalidHandle);
  EXPECT_TRUE(u232::WriteComString(port, ""));
  ASSERT_TRUE(u232::WriteComString(port, "#1U5$"));  // answered "\0" STX "1" ETX
  std::string reply;
  const std::uint32_t start = u232::TickCount();
  while (reply.size() < 4 && u232::TickCount() - start < 3000) {
    u232::WaitComBytes(port, 3000);
    reply += u232::ReadComString(port);
  }
  EXPECT_EQ(reply, std::string("\0\x02" "1\x03", 4));
  EXPECT_EQ(u232::ComBytesWaiting(port), 0u);
  EXPECT_EQ(u232::ReadComString(port), "");
  u232::CloseComPort(port);
}

}  // namespace
