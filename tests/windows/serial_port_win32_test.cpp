// SPDX-License-Identifier: MIT
// The Win32 serial line on its own. Cases that need a port read its number
// from KORVANE_TEST_COM (scripts/ci/windows.sh points it at the scripted
// module's COM3) and are skipped without it.
#include "os/serial_port_win32.h"
#include "korvane/port.h"
#include "os/serial_port.h"
#include "os/ticks.h"
#include "thread_time.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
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
  } cases[] = {{1, "\\\\.\\COM1"}, {9, "\\\\.\\COM9"}, {12, "\\\\.\\COM12"}, {256, "\\\\.\\COM256"}, {0, ""},
               {-1, ""},           {-12, ""}};
  for (const auto& c : cases) EXPECT_EQ(serial::ComDeviceName(c.number), c.device) << c.number;
}

TEST(OpenComPort, PortsThatNameNoDeviceDoNotOpen) {
  for (std::int32_t number : {0, -1}) {
    std::string why;
    EXPECT_EQ(serial::OpenComPort(number, 9600, &why), serial::InvalidHandle) << number;
    EXPECT_FALSE(why.empty());
  }
}

TEST(OpenComDevice, AMissingDeviceSaysSo) {
  std::string why;
  EXPECT_EQ(serial::OpenComDevice("\\\\.\\COM251", 9600, &why), serial::InvalidHandle);
  EXPECT_EQ(why, "no such device");
}

TEST(InvalidHandle, EveryOperationIsHarmless) {
  EXPECT_FALSE(serial::Write(serial::InvalidHandle, "#1A0$"));
  EXPECT_EQ(serial::BytesWaiting(serial::InvalidHandle), 0u);
  EXPECT_EQ(serial::ReadComString(serial::InvalidHandle), "");
  serial::CloseComPort(serial::InvalidHandle);
}

TEST(WaitBytes, WaitsTheFullTimeWithoutSpinning) {
  // Nothing can arrive on no port: the wait lasts its time, mostly asleep.
  const double cpu = ThreadCpuMs();
  const std::uint32_t start = ticks::TickCount();
  serial::WaitBytes(serial::InvalidHandle, 300);
  const std::uint32_t waited = ticks::TickCount() - start;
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
    serial::win32::ApplyLineSettings(dcb, baud);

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
  const serial::Handle port = serial::OpenComPort(number, 19200, &why);
  ASSERT_NE(port, serial::InvalidHandle) << why;
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(serial::win32::SystemHandle(port), &dcb));
  // What a driver reads back; a pseudo-terminal has no modem lines to report
  // DTR and RTS from, so those are not asked.
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fOutxCtsFlow | dcb.fOutxDsrFlow | dcb.fOutX | dcb.fInX | dcb.fParity, 0u);
  serial::CloseComPort(port);
}

TEST(ApplyRtsControl, TogglesForRs485HoldsOffOtherwiseAndKeepsTheRest) {
  for (const bool toggle : {true, false}) {
    DCB delivered;
    std::memset(&delivered, 0xa5, sizeof delivered);
    delivered.DCBlength = sizeof delivered;
    serial::win32::ApplyLineSettings(delivered, 9600);
    DCB dcb = delivered;
    serial::win32::ApplyRtsControl(dcb, toggle);
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(toggle ? RTS_CONTROL_TOGGLE : RTS_CONTROL_DISABLE));
    dcb.fRtsControl = delivered.fRtsControl;
    EXPECT_EQ(std::memcmp(&dcb, &delivered, sizeof dcb), 0) << toggle;
  }
}

// Whether the driver of port `number` keeps RTS_CONTROL_TOGGLE, asked
// directly; what it reads back goes into `read_back`.
bool DriverKeepsToggle(int number, int* read_back) {
  const serial::Handle port = serial::OpenComPort(number, 9600);
  if (port == serial::InvalidHandle) return false;
  const HANDLE os = serial::win32::SystemHandle(port);
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (GetCommState(os, &dcb)) {
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    (void)SetCommState(os, &dcb);  // what it took is read back below
  }
  *read_back = serial::win32::ReadBackRtsControl(os);
  serial::CloseComPort(port);
  return *read_back == RTS_CONTROL_TOGGLE;
}

TEST(ComLine, AnRs485PortOpensExactlyWhenTheDriverReadsTheToggleBack) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  int asked_directly = -1;
  const bool keeps = DriverKeepsToggle(number, &asked_directly);
  std::printf("COM%d asked for RTS_CONTROL_TOGGLE directly reads back %s\n", number,
              serial::win32::RtsControlName(asked_directly).c_str());
  for (const serial::Rs485Mode mode : {serial::Rs485Mode::Rts, serial::Rs485Mode::Kernel, serial::Rs485Mode::Off}) {
    const serial::Rs485 rs485{mode, serial::RtsLevel::High, 0, 0};
    std::string why;
    const serial::Handle port = serial::OpenComDevice(serial::ComDeviceName(number), 9600, rs485, &why);
    const int control =
        port != serial::InvalidHandle ? serial::win32::ReadBackRtsControl(serial::win32::SystemHandle(port)) : -1;
    std::printf("%s: %s%s%s\n", serial::DescribeRs485(rs485).c_str(),
                port != serial::InvalidHandle ? "opened, GetCommState reads " : "refused: ",
                port != serial::InvalidHandle ? serial::win32::RtsControlName(control).c_str() : why.c_str(),
                port != serial::InvalidHandle ? " back" : "");
    if (!rs485.on()) {
      ASSERT_NE(port, serial::InvalidHandle) << why;
      EXPECT_NE(control, RTS_CONTROL_TOGGLE);
    } else if (keeps) {
      ASSERT_NE(port, serial::InvalidHandle) << why;
      EXPECT_EQ(control, RTS_CONTROL_TOGGLE);
    } else {
      EXPECT_EQ(port, serial::InvalidHandle);
      EXPECT_EQ(why, "the driver did not take RS-485 direction control (RTS_CONTROL_TOGGLE): GetCommState reads " +
                         serial::win32::RtsControlName(asked_directly) + " back");
    }
    serial::CloseComPort(port);
  }
}

TEST(ComLine, WhatTheDriverCannotToggleIsRefusedBeforeTheOpen) {
  const struct {
    serial::Rs485 rs485;
    const char* why;
  } cases[] = {
      {{serial::Rs485Mode::Rts, serial::RtsLevel::Low, 0, 0}, "rts_on_send low cannot be asked"},
      {{serial::Rs485Mode::Rts, serial::RtsLevel::High, 100, 0}, "give delays of 0 µs"},
      {{serial::Rs485Mode::Kernel, serial::RtsLevel::High, 0, 1000}, "give delays of 0 µs"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(serial::OpenComDevice("\\\\.\\COM251", 9600, c.rs485, &why), serial::InvalidHandle);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(ComLine, AWholeReplyComesBackInOneReadZeroBytesIncluded) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  const serial::Handle port = serial::OpenComPort(number, 9600);
  ASSERT_NE(port, serial::InvalidHandle);
  EXPECT_TRUE(serial::Write(port, ""));
  ASSERT_TRUE(serial::Write(port, "#1U5$"));  // answered "\0" STX "1" ETX
  std::string reply;
  const std::uint32_t start = ticks::TickCount();
  while (reply.size() < 4 && ticks::TickCount() - start < 3000) {
    serial::WaitBytes(port, 3000);
    reply += serial::ReadComString(port);
  }
  EXPECT_EQ(reply, std::string("\0\x02"
                               "1\x03",
                               4));
  EXPECT_EQ(serial::BytesWaiting(port), 0u);
  EXPECT_EQ(serial::ReadComString(port), "");
  serial::CloseComPort(port);
}

// The scripted module's port, opened at 9600 baud for one case.
class OpenComLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const int number = TestPort();
    if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
    port = serial::OpenComPort(number, 9600);
    ASSERT_NE(port, serial::InvalidHandle);
  }
  void TearDown() override { serial::CloseComPort(port); }

  serial::Handle port = serial::InvalidHandle;
};

// Collects a reply the way the core does: wait, read the count the wait saw.
std::string ReplyTo(serial::Handle port, const char* frame, char last) {
  EXPECT_TRUE(serial::Write(port, frame));
  std::string reply;
  const std::uint32_t start = ticks::TickCount();
  while ((reply.empty() || reply.back() != last) && ticks::TickCount() - start < 3000) {
    const std::uint32_t waiting = serial::WaitBytes(port, 3000);
    const std::string chunk = serial::ReadComString(port, waiting);
    EXPECT_EQ(chunk.size(), waiting) << "a read delivers what the wait reported";
    reply += chunk;
  }
  return reply;
}

TEST_F(OpenComLine, RepliesInPiecesArriveWholeAndInOrder) {
  const struct {
    const char* frame;
    std::string reply;
  } cases[] = {
      {"#9U1$", std::string("\0\x02"
                            "ab\0\0cde\0f\x03",
                            12)},  // chunks with gaps
      {"#9U2$", std::string("\0\x02\0"
                            "7\0\x03",
                            6)},  // one byte at a time
      {"#1U5$", std::string("\0\x02"
                            "1\x03",
                            4)},  // one burst
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyTo(port, c.frame, '\x03'), c.reply) << c.frame;
    EXPECT_EQ(serial::BytesWaiting(port), 0u) << c.frame;
  }
}

TEST_F(OpenComLine, AWaitThatSawBytesHandsThemAllToTheNextRead) {
  ASSERT_TRUE(serial::Write(port, "#9E0$"));  // answered 20 ms later
  ASSERT_GT(serial::WaitBytes(port, 3000), 0u);
  Sleep(50);  // the rest of the reply is in by now
  // Asked again, the count includes the byte the wait took; a plain read takes everything.
  EXPECT_EQ(serial::BytesWaiting(port), 3u);
  EXPECT_EQ(serial::WaitBytes(port, 3000), 3u);
  EXPECT_EQ(serial::ReadComString(port),
            "\x02"
            "1\x03");
  EXPECT_EQ(serial::ReadComString(port), "");
}

TEST_F(OpenComLine, ASilentLineWaitsTheFullTimeAsleep) {
  ASSERT_TRUE(serial::Write(port, "#3A0$"));  // module 3 never answers
  const double cpu = ThreadCpuMs();
  const std::uint32_t start = ticks::TickCount();
  EXPECT_EQ(serial::WaitBytes(port, 500), 0u);
  const std::uint32_t waited = ticks::TickCount() - start;
  EXPECT_GE(waited, 500u);
  EXPECT_LT(waited, 1500u);
  EXPECT_LT(ThreadCpuMs() - cpu, 150.0);
}

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

TEST(ComLine, ThePortGetsItsOwnTimeoutsBackBeforeItIsClosed) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  const HANDLE os = CreateFileA(serial::ComDeviceName(number).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(os, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS own = {7, 11, 13, 17, 19};  // what a host might have configured
  ASSERT_TRUE(SetCommTimeouts(os, &own));
  const serial::Handle port = serial::win32::AdoptPort(os, 9600);
  ASSERT_NE(port, serial::InvalidHandle);
  EXPECT_EQ(serial::win32::SystemHandle(port), os);

  EXPECT_EQ(ReplyTo(port, "#9E0$", '\x03'),
            "\x02"
            "1\x03");
  COMMTIMEOUTS during;
  ASSERT_TRUE(GetCommTimeouts(os, &during));
  // The wait's read time-outs; the write time-outs stay the port's.
  EXPECT_EQ(during.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(during.ReadTotalTimeoutMultiplier, MAXDWORD);
  EXPECT_GE(during.ReadTotalTimeoutConstant, 1u);
  EXPECT_LE(during.ReadTotalTimeoutConstant, 3000u);
  EXPECT_EQ(during.WriteTotalTimeoutMultiplier, 17u);
  EXPECT_EQ(during.WriteTotalTimeoutConstant, 19u);

  // CloseComPort is ReleasePort and CloseHandle: what the handle carries
  // between the two is what the port keeps.
  const HANDLE released = serial::win32::ReleasePort(port);
  ASSERT_EQ(released, os);
  COMMTIMEOUTS after;
  ASSERT_TRUE(GetCommTimeouts(released, &after));
  EXPECT_TRUE(SameTimeouts(after, own)) << after.ReadIntervalTimeout << " " << after.ReadTotalTimeoutMultiplier << " "
                                        << after.ReadTotalTimeoutConstant;
  CloseHandle(released);
}

TEST(ComLine, AHandleWithoutCommTimeoutsFallsBackToPolling) {
  // A file is no COM port: its time-outs cannot be read, so the wait polls
  // and still lasts its time without spinning.
  char path[MAX_PATH];
  char dir[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
  ASSERT_NE(GetTempFileNameA(dir, "kvt", 0, path), 0u);
  const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const serial::Handle port = serial::win32::AdoptPort(file, 9600);
  ASSERT_NE(port, serial::InvalidHandle);
  const double cpu = ThreadCpuMs();
  const std::uint32_t start = ticks::TickCount();
  EXPECT_EQ(serial::WaitBytes(port, 300), 0u);
  EXPECT_GE(ticks::TickCount() - start, 300u);
  EXPECT_LT(ThreadCpuMs() - cpu, 150.0);
  serial::CloseComPort(port);
}

}  // namespace

// A port's line settings and time-outs as a program that opened it set them.
struct PortSettings {
  DCB dcb;
  COMMTIMEOUTS timeouts;
};

PortSettings ReadSettings(HANDLE os) {
  PortSettings now;
  std::memset(&now, 0, sizeof now);
  now.dcb.DCBlength = sizeof now.dcb;
  EXPECT_TRUE(GetCommState(os, &now.dcb));
  EXPECT_TRUE(GetCommTimeouts(os, &now.timeouts));
  return now;
}

// The fields compared, those a driver keeps as they were set. Under Wine on a
// pseudo-terminal BaudRate and StopBits show the restore; ByteSize and
// Parity read 8 and none whatever was set (a pseudo-terminal holds every
// character at 8 bits without parity), fBinary reads 1, and fRtsControl
// RTS_CONTROL_ENABLE (DTR likewise), so the modem lines are not asked.
void ExpectSameLine(const DCB& got, const DCB& want, const char* when) {
  EXPECT_EQ(got.BaudRate, want.BaudRate) << when;
  EXPECT_EQ(got.ByteSize, want.ByteSize) << when;
  EXPECT_EQ(got.Parity, want.Parity) << when;
  EXPECT_EQ(got.StopBits, want.StopBits) << when;
  EXPECT_EQ(got.fBinary, want.fBinary) << when;
}

void ExpectSameTimeouts(const COMMTIMEOUTS& got, const COMMTIMEOUTS& want, const char* when) {
  EXPECT_EQ(got.ReadIntervalTimeout, want.ReadIntervalTimeout) << when;
  EXPECT_EQ(got.ReadTotalTimeoutMultiplier, want.ReadTotalTimeoutMultiplier) << when;
  EXPECT_EQ(got.ReadTotalTimeoutConstant, want.ReadTotalTimeoutConstant) << when;
  EXPECT_EQ(got.WriteTotalTimeoutMultiplier, want.WriteTotalTimeoutMultiplier) << when;
  EXPECT_EQ(got.WriteTotalTimeoutConstant, want.WriteTotalTimeoutConstant) << when;
}

void PrintLine(const char* when, const DCB& dcb) {
  std::printf("%-16s BaudRate %lu ByteSize %u Parity %u StopBits %u fBinary %u\n", when,
              static_cast<unsigned long>(dcb.BaudRate), dcb.ByteSize, dcb.Parity, dcb.StopBits,
              static_cast<unsigned>(dcb.fBinary));
}

// Settings no open of ours makes: 2400 baud, 7E2, and time-outs of its own.
void SetForeignSettings(HANDLE os) {
  PortSettings foreign = ReadSettings(os);
  foreign.dcb.BaudRate = 2400;
  foreign.dcb.ByteSize = 7;
  foreign.dcb.Parity = EVENPARITY;
  foreign.dcb.StopBits = TWOSTOPBITS;
  foreign.dcb.fBinary = TRUE;
  ASSERT_TRUE(SetCommState(os, &foreign.dcb));
  foreign.timeouts = COMMTIMEOUTS{50, 7, 400, 3, 900};
  ASSERT_TRUE(SetCommTimeouts(os, &foreign.timeouts));
}

HANDLE OpenSystemPort(int number) {
  return CreateFileA(serial::ComDeviceName(number).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The settings of ours hold only while we hold the port: the next program to
// open it finds what the one before us set, not 8N1 at our speed. Both halves
// on one system handle, so that the time-outs (which Wine keeps per handle)
// are seen too.
TEST(ComLine, ReleasingThePortGivesItBackItsSettingsAndTimeouts) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  const HANDLE os = OpenSystemPort(number);
  ASSERT_NE(os, INVALID_HANDLE_VALUE);
  PortSettings original = ReadSettings(os);
  SetForeignSettings(os);
  const PortSettings before = ReadSettings(os);

  const serial::Handle port = serial::win32::AdoptPort(os, 19200);
  ASSERT_NE(port, serial::InvalidHandle);
  ASSERT_EQ(serial::WaitBytes(port, 20), 0u);  // a wait sets the read time-outs of its own
  const PortSettings held = ReadSettings(os);
  EXPECT_EQ(held.dcb.BaudRate, 19200u);
  EXPECT_EQ(held.dcb.ByteSize, 8);
  EXPECT_NE(held.timeouts.ReadTotalTimeoutConstant, before.timeouts.ReadTotalTimeoutConstant);
  ASSERT_EQ(serial::win32::ReleasePort(port), os);

  const PortSettings after = ReadSettings(os);
  ExpectSameLine(after.dcb, before.dcb, "after the release");
  ExpectSameTimeouts(after.timeouts, before.timeouts, "after the release");
  (void)SetCommState(os, &original.dcb);
  (void)SetCommTimeouts(os, &original.timeouts);
  CloseHandle(os);
}

// Through the port as a host drives it, seen by another program's handle on
// the same device: before InitPort, while open, after ClosePort.
TEST(ComLine, ClosePortGivesTheDeviceBackTheSettingsItHadBeforeInitPort) {
  const int number = TestPort();
  if (number == 0) GTEST_SKIP() << "KORVANE_TEST_COM is not set";
  const HANDLE other = OpenSystemPort(number);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  PortSettings original = ReadSettings(other);
  SetForeignSettings(other);
  const DCB before = ReadSettings(other).dcb;

  korvane::Port port;
  ASSERT_EQ(port.InitPort(number, 19200), 0);
  const DCB open = ReadSettings(other).dcb;
  EXPECT_EQ(port.ClosePort(), 0);
  const DCB after = ReadSettings(other).dcb;
  PrintLine("before InitPort", before);
  PrintLine("after InitPort", open);
  PrintLine("after ClosePort", after);

  EXPECT_EQ(open.BaudRate, 19200u);
  EXPECT_EQ(open.ByteSize, 8);
  EXPECT_EQ(open.Parity, NOPARITY);
  EXPECT_EQ(open.StopBits, ONESTOPBIT);
  ExpectSameLine(after, before, "after ClosePort");
  (void)SetCommState(other, &original.dcb);
  CloseHandle(other);
}
