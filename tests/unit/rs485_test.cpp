// SPDX-License-Identifier: MIT
// RS-485 direction control on a pseudo-terminal, every system call of the
// line recorded with its time: the order and delays of `rts`, the kernel
// mode's read-back against a driver that takes, refuses or changes the
// setting, the words for a device without the mode, and off adding no call.
#include <asm/ioctls.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "korvane/lines/open_line.h"
#include "korvane/lines/trace.h"
#include "korvane/transaction.h"
#include "os/rs485.h"
#include "os/serial_port.h"
#include "pty_peer.h"

namespace korvane {
namespace {

using serial::Rs485;
using serial::Rs485Mode;
using serial::RtsLevel;

// Opens a serial line on a pseudo-terminal through the Recording table, whose functions log each
// named call in one global recorder and either pass it on or answer it themselves. The recorder's
// switches choose how the pretended driver, modem lines, clock and writes behave, so they must be
// set after the reset and before the calls they affect. A test notes the length of the log once
// the line is open, runs an exchange, and compares the names and times logged from there on. The
// last tests cover the setting's text form, its environment variables, network lines and the
// trace.
constexpr int ModemRts = 0x004;  // TIOCM_RTS

// One recorded system call: what it was and when it began and ended.
struct Call {
  // Carries the size or time asked for, not the outcome, so a failed write of five bytes still
  // reads "write 5".
  std::string what;  // "TIOCMBIS RTS", "write 6", "tcdrain", "pause 300", "poll 500", "read", "FIONREAD"
  std::uint64_t begin_ns;
  std::uint64_t end_ns;
};

// What the fake driver does with the RS-485 ioctls.
enum class Driver {
  Pty,            // passes them to the pseudo-terminal, which has no such mode
  Takes,          // keeps what it is given and reads it back
  Refuses,        // answers EINVAL
  DropsDelays,    // keeps the flags, reads the delays back as 0
  KeepsPolarity,  // keeps RTS high on send whatever is asked
  StaysOff,       // reads SER_RS485_ENABLED back cleared
};

// The recorder behind the table: one test at a time uses it.
struct Recorder {
  std::vector<Call> calls;
  Driver driver = Driver::Pty;
  bool modem_lines = true;   // answer TIOCMGET/BIS/BIC as a UART would (a pty has none)
  // Starts zeroed, which means the mode is off, and outlives the line, so a test can see what the
  // close put back.
  serial_rs485 kept{};       // the driver's RS-485 setting
  bool fake_clock = false;   // pauses advance the fake clock instead of sleeping
  bool fail_writes = false;  // every write fails as on a device gone (EIO)
  // Advanced by RecordedPause alone; polls and writes take no time on this clock.
  std::uint32_t clock_ms = 0;
};
// Global because the table's entries are plain functions with no argument to carry state. Anything
// left from an earlier test would leak into the next, hence the resets.
Recorder recorder;

std::uint64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string IoctlName(unsigned long request, void* argument) {
  // Looked at for each request, so the argument must be null or point to at least an int; the
  // answer counts only for TIOCMBIS and TIOCMBIC. A mask of 0x006 contains 0x004 and gets the RTS
  // suffix, 0x002 does not.
  const bool rts = argument != nullptr && (*static_cast<int*>(argument) & ModemRts) != 0;
  switch (request) {
    case TIOCMBIS:
      return rts ? "TIOCMBIS RTS" : "TIOCMBIS";
    case TIOCMBIC:
      return rts ? "TIOCMBIC RTS" : "TIOCMBIC";
    case TIOCMGET:
      return "TIOCMGET";
    case TIOCSRS485:
      return "TIOCSRS485";
    case TIOCGRS485:
      return "TIOCGRS485";
    case FIONREAD:
      return "FIONREAD";
    default:
      return "ioctl";
  }
}

// Plays the driver for both RS-485 requests: 0 means answered, -1 refused with errno set, and -2
// tells RecordedIoctl to ask the real device.
int FakeRs485(unsigned long request, serial_rs485* setting) {
  switch (recorder.driver) {
    case Driver::Pty:
      return -2;  // not answered here
    case Driver::Refuses:
      errno = EINVAL;
      return -1;
    default:
      break;
  }
  if (request == TIOCSRS485) {
    // The set succeeds for all the drivers that get this far; what they spoil is spoiled in the
    // kept copy, so the caller finds out only by reading it back.
    recorder.kept = *setting;
    if (recorder.driver == Driver::DropsDelays) recorder.kept.delay_rts_before_send = 0;
    if (recorder.driver == Driver::DropsDelays) recorder.kept.delay_rts_after_send = 0;
    if (recorder.driver == Driver::KeepsPolarity)
      recorder.kept.flags =
          (recorder.kept.flags & ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND)) | SER_RS485_RTS_ON_SEND;
    if (recorder.driver == Driver::StaysOff) recorder.kept.flags &= ~static_cast<__u32>(SER_RS485_ENABLED);
  } else {
    *setting = recorder.kept;
  }
  return 0;
}

// Tries the pretended RS-485 driver, then the pretended modem lines, then the real call. The
// marker -2 means nobody has answered yet and cannot be mistaken for a failed ioctl, which returns
// -1.
int RecordedIoctl(int fd, unsigned long request, void* argument) {
  const std::string what = IoctlName(request, argument);
  const std::uint64_t begin = NowNs();
  int result = -2;
  if (request == TIOCSRS485 || request == TIOCGRS485) result = FakeRs485(request, static_cast<serial_rs485*>(argument));
  if (result == -2 && recorder.modem_lines && (request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC))
    result = 0;
  if (result == -2) result = serial::OsCalls().ioctl(fd, request, argument);
  // Logging allocates and reads the clock, either of which may change errno, and the line quotes
  // this error in its refusals.
  const int error = errno;
  if (what != "ioctl") recorder.calls.push_back({what, begin, NowNs()});
  errno = error;
  return result;
}

long RecordedWrite(int fd, const char* bytes, std::size_t size) {
  const std::uint64_t begin = NowNs();
  const long result = recorder.fail_writes ? -1 : serial::OsCalls().write(fd, bytes, size);
  recorder.calls.push_back({"write " + std::to_string(size), begin, NowNs()});
  // Set last, so logging cannot overwrite the error the caller is meant to see; the bytes never
  // reached the device.
  if (recorder.fail_writes) errno = EIO;
  return result;
}

long RecordedRead(int fd, char* buffer, std::size_t size) {
  const std::uint64_t begin = NowNs();
  const long result = serial::OsCalls().read(fd, buffer, size);
  const int error = errno;
  recorder.calls.push_back({"read", begin, NowNs()});
  errno = error;
  return result;
}

int RecordedWait(int fd, short events, std::uint32_t milliseconds) {
  const std::uint64_t begin = NowNs();
  const int result = serial::OsCalls().wait(fd, events, milliseconds);
  recorder.calls.push_back({"poll " + std::to_string(milliseconds), begin, NowNs()});
  return result;
}

int RecordedDrain(int fd) {
  const std::uint64_t begin = NowNs();
  const int result = serial::OsCalls().drain(fd);
  recorder.calls.push_back({"tcdrain", begin, NowNs()});
  return result;
}

// Logs the pause under its full length in microseconds whichever clock runs. The fake clock counts
// whole milliseconds: 300000 µs adds 300, and anything under 1000 µs adds nothing.
void RecordedPause(std::uint32_t microseconds) {
  const std::uint64_t begin = NowNs();
  if (recorder.fake_clock) {
    recorder.clock_ms += microseconds / 1000;
  } else {
    serial::OsCalls().pause_us(microseconds);
  }
  recorder.calls.push_back({"pause " + std::to_string(microseconds), begin, NowNs()});
}

constexpr serial::SystemCalls Recording{RecordedIoctl, RecordedWrite, RecordedRead,
                                        RecordedWait,  RecordedDrain, RecordedPause};

// The fake clock of the deadline cases: it moves only when a pause does.
class PauseClock final : public Clock {
 public:
  std::uint32_t NowMs() override { return recorder.clock_ms; }
};

std::vector<std::string> Names(const std::vector<Call>& calls, std::size_t from = 0) {
  std::vector<std::string> names;
  for (std::size_t i = from; i < calls.size(); ++i) names.push_back(calls[i].what);
  return names;
}

// Gives calls.size() when the name is absent, which a test can compare with to show that a call
// was never made.
std::size_t IndexOf(const std::vector<Call>& calls, const std::string& what, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i)
    if (calls[i].what == what) return i;
  return calls.size();
}

// The frame is five bytes long, which is where "write 5" in the expected lists comes from.
const Command AdIn{"#1A3$", "$", CommandKind::DataCommand};

class Rs485Line : public ::testing::Test {
 protected:
  void SetUp() override { recorder = Recorder{}; }

  std::unique_ptr<Line> Open(const Rs485& rs485, std::string* why) {
    return OpenSerialLine(peer_.path(), 9600, rs485, Recording, why);
  }

  // Answers whatever arrives with a complete reply. The \x02 is a literal of its own because a hex
  // escape swallows the digits after it, and 0512 would become part of it.
  testing::PtyPeer peer_{[](std::string_view) { return std::string("\x02") + "0512\x03" + "OK$"; }};
};

TEST_F(Rs485Line, RtsIsRaisedAroundEachFrameAndDroppedAfterTheDrain) {
  const struct {
    RtsLevel level;
    const char* send;
    const char* receive;
  } cases[] = {{RtsLevel::High, "TIOCMBIS RTS", "TIOCMBIC RTS"}, {RtsLevel::Low, "TIOCMBIC RTS", "TIOCMBIS RTS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(serial::RtsLevelName(c.level)));
    // The previous case's line has closed by now, at the end of its loop body, so the calls of
    // that close are cleared too.
    recorder = Recorder{};
    std::string why;
    std::unique_ptr<Line> line = Open({Rs485Mode::Rts, c.level, 300, 200}, &why);
    ASSERT_NE(line, nullptr) << why;
    // The open leaves RTS at its receive level (after the DTR and RTS drop of every open).
    EXPECT_EQ(recorder.calls.back().what, c.receive);
    const std::size_t opened = recorder.calls.size();

    const Reply reply = Exchange(*line, SystemClock(), 2000, AdIn);
    EXPECT_EQ(reply.status, StatusOk) << reply.text;
    const std::vector<std::string> exchange = Names(recorder.calls, opened);
    // The drain must come before RTS goes back: write can return while bytes are still queued, and
    // dropping RTS then could take the transmitter off the bus in mid-frame. The first read clears
    // stale input.
    const std::vector<std::string> expected{"read", c.send, "pause 300", "write 5", "tcdrain", "pause 200", c.receive};
    ASSERT_GE(exchange.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(exchange.begin(), exchange.begin() + 7), expected);
    // Then the wait for the reply and its read, RTS untouched.
    EXPECT_EQ(exchange[7].rfind("poll ", 0), 0u) << exchange[7];
    for (std::size_t i = 7; i < exchange.size(); ++i) EXPECT_EQ(exchange[i].find("TIOCM"), std::string::npos);

    // The delays last at least what was asked.
    const Call& raised = recorder.calls[opened + 1];
    const Call& write = recorder.calls[opened + 3];
    const Call& drain = recorder.calls[opened + 4];
    const Call& back = recorder.calls[opened + 6];
    // Delays are asked in microseconds and logged in nanoseconds, so 300 µs is 300000. Only lower
    // bounds hold, as the scheduler may stretch a pause.
    EXPECT_GE(write.begin_ns - raised.end_ns, 300000u);
    EXPECT_GE(back.begin_ns - drain.end_ns, 200000u);
    std::printf("rts %s exchange, µs from RTS at the send level:", std::string(serial::RtsLevelName(c.level)).c_str());
    for (std::size_t i = opened + 1; i < recorder.calls.size(); ++i)
      std::printf(" %s@%.1f", recorder.calls[i].what.c_str(), (recorder.calls[i].begin_ns - raised.begin_ns) / 1e3);
    std::printf("\n  end of tcdrain to RTS back: %.1f µs (delay after 200 µs)\n", (back.end_ns - drain.end_ns) / 1e3);
  }
}

TEST_F(Rs485Line, WithoutDelaysRtsComesBackRightAfterTheDrain) {
  std::string why;
  std::unique_ptr<Line> line = Open({Rs485Mode::Rts, RtsLevel::High, 0, 0}, &why);
  ASSERT_NE(line, nullptr) << why;
  const std::size_t opened = recorder.calls.size();
  EXPECT_EQ(Exchange(*line, SystemClock(), 2000, AdIn).status, StatusOk);
  const std::vector<std::string> exchange = Names(recorder.calls, opened);
  ASSERT_GE(exchange.size(), 5u);
  // A zero delay makes no pause call at all, not a pause of 0.
  EXPECT_EQ(std::vector<std::string>(exchange.begin(), exchange.begin() + 5),
            (std::vector<std::string>{"read", "TIOCMBIS RTS", "write 5", "tcdrain", "TIOCMBIC RTS"}));
  const Call& drain = recorder.calls[IndexOf(recorder.calls, "tcdrain", opened)];
  const Call& back = recorder.calls[IndexOf(recorder.calls, "TIOCMBIC RTS", opened)];
  std::printf("end of tcdrain to RTS back without a delay: %.1f µs\n", (back.end_ns - drain.end_ns) / 1e3);
}

TEST_F(Rs485Line, OffAddsNoCallToAnExchangeOrTheOpen) {
  std::string why;
  std::unique_ptr<Line> line = Open(Rs485{}, &why);
  ASSERT_NE(line, nullptr) << why;
  for (const Call& call : recorder.calls) {
    // Matches both TIOCGRS485 and TIOCSRS485. TIOCMBIC RTS is not excluded, since each open drops
    // RTS whatever the mode.
    EXPECT_EQ(call.what.find("RS485"), std::string::npos) << call.what;
    EXPECT_NE(call.what, "TIOCMGET");
    EXPECT_NE(call.what, "TIOCMBIS RTS");
  }
  const std::size_t opened = recorder.calls.size();
  EXPECT_EQ(Exchange(*line, SystemClock(), 2000, AdIn).status, StatusOk);
  // The stale-input read, the write, the wait and the one read of the reply.
  const std::vector<std::string> exchange = Names(recorder.calls, opened);
  ASSERT_EQ(exchange.size(), 4u) << ::testing::PrintToString(exchange);
  EXPECT_EQ(exchange[0], "read");
  EXPECT_EQ(exchange[1], "write 5");
  EXPECT_EQ(exchange[2].rfind("poll ", 0), 0u);
  EXPECT_EQ(exchange[3], "read");
  EXPECT_FALSE(line->WriteWaitsForTheWire());
  EXPECT_EQ(line->Settings(), "");
}

TEST_F(Rs485Line, TheReplyDeadlineCoversTheDirectionSwitch) {
  // Pauses now cost no real time, but polls still wait for the peer in real time.
  recorder.fake_clock = true;
  PauseClock clock;
  std::string why;
  // 300 ms before the frame and 100 ms after it leave 100 of the 500 ms for the reply.
  std::unique_ptr<Line> line = Open({Rs485Mode::Rts, RtsLevel::High, 300000, 100000}, &why);
  ASSERT_NE(line, nullptr) << why;
  const std::size_t opened = recorder.calls.size();
  (void)Exchange(*line, clock, 500, AdIn);
  // The wait asks for what is left, rounded up by the poll's own millisecond.
  const std::vector<std::string> calls = Names(recorder.calls, opened);
  // Seven calls for the frame and its direction switch, then one poll and one read.
  ASSERT_EQ(calls.size(), 9u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[7] == "poll 100" || calls[7] == "poll 101") << calls[7];

  // Delays longer than the deadline: no wait at all after the frame.
  line.reset();
  // Clears the log only. A whole new recorder would switch the fake clock off and the pauses would
  // really sleep. The first line is closed before this, so the device is free to be opened again.
  recorder.calls.clear();
  line = Open({Rs485Mode::Rts, RtsLevel::High, 400000, 200000}, &why);
  ASSERT_NE(line, nullptr) << why;
  const Reply late = Exchange(*line, clock, 500, AdIn);
  // The pauses add up to 600 ms against a deadline of 500, so the time is gone before the reply is
  // awaited.
  EXPECT_TRUE(late.at_deadline);
  for (const Call& call : recorder.calls) EXPECT_EQ(call.what.rfind("poll", 0), std::string::npos) << call.what;
}

TEST_F(Rs485Line, KernelModeIsReadBackAndWhatTheDriverChangedIsNamed) {
  // Each altering driver is asked for something it will change. DropsDelays zeroes both delays, so
  // 2000/0 and 0/5000 name one each; KeepsPolarity is asked for low, because high would match what
  // it keeps and open.
  const struct {
    Driver driver;
    Rs485 asked;
    const char* refusal;  // empty: it opens
  } cases[] = {
      {Driver::Takes, {Rs485Mode::Kernel, RtsLevel::High, 2000, 1000}, ""},
      {Driver::Takes, {Rs485Mode::Kernel, RtsLevel::Low, 0, 0}, ""},
      {Driver::DropsDelays, {Rs485Mode::Kernel, RtsLevel::High, 2000, 0}, "the delay before send is 0 ms, asked 2 ms"},
      {Driver::DropsDelays, {Rs485Mode::Kernel, RtsLevel::High, 0, 5000}, "the delay after send is 0 ms, asked 5 ms"},
      {Driver::KeepsPolarity, {Rs485Mode::Kernel, RtsLevel::Low, 0, 0}, "RTS on send is high, asked low"},
      {Driver::StaysOff, {Rs485Mode::Kernel, RtsLevel::High, 0, 0}, "RS-485 mode is off"},
      {Driver::Refuses, {Rs485Mode::Kernel, RtsLevel::High, 0, 0}, "this device has no kernel RS-485 mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(serial::FormatRs485(c.asked) + " driver " + std::to_string(static_cast<int>(c.driver)));
    recorder = Recorder{};
    recorder.driver = c.driver;
    std::string why;
    std::unique_ptr<Line> line = Open(c.asked, &why);
    if (c.refusal[0] == '\0') {
      ASSERT_NE(line, nullptr) << why;
      EXPECT_NE(recorder.kept.flags & SER_RS485_ENABLED, 0u);
      // The setting is in microseconds and the driver's fields in milliseconds: 2000 is kept as 2.
      EXPECT_EQ(recorder.kept.delay_rts_before_send, c.asked.delay_before_send_us / 1000);
      EXPECT_EQ(recorder.kept.delay_rts_after_send, c.asked.delay_after_send_us / 1000);
      EXPECT_EQ(line->Settings(), serial::DescribeRs485(c.asked) + ", read back");
      // The kernel switches RTS: an exchange is the same calls as off.
      const std::size_t opened = recorder.calls.size();
      (void)Exchange(*line, SystemClock(), 2000, AdIn);
      for (std::size_t i = opened; i < recorder.calls.size(); ++i)
        EXPECT_EQ(recorder.calls[i].what.find("TIOC"), std::string::npos) << recorder.calls[i].what;
      // The close gives the driver its setting from before the open.
      line.reset();
      // The setting before the open was the zeroed one, so the enabled flag must be clear again.
      EXPECT_EQ(recorder.kept.flags & SER_RS485_ENABLED, 0u);
    } else {
      // Apart from Refuses, these drivers accepted the request, so the refusal comes from
      // comparing the read-back with what was asked.
      EXPECT_EQ(line, nullptr);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
}

TEST_F(Rs485Line, KernelDelaysThatAreNotWholeMillisecondsAreRefusedBeforeAsking) {
  // With a driver that would take the setting, the refusal can come only from the check on the
  // delay, which does not round 1500 µs to 1 or 2 ms.
  recorder.driver = Driver::Takes;
  std::string why;
  EXPECT_EQ(Open({Rs485Mode::Kernel, RtsLevel::High, 1500, 0}, &why), nullptr);
  EXPECT_EQ(why,
            "the kernel's RS-485 delays are whole milliseconds: delay_before_send_us 1500 µs is not one "
            "(give 1000 or 2000)");
  EXPECT_EQ(IndexOf(recorder.calls, "TIOCSRS485"), recorder.calls.size());
}

TEST_F(Rs485Line, APseudoTerminalHasNeitherModeAndSaysWhatToDo) {
  // Lets TIOCMGET reach the pseudo-terminal; answered by the recorder, the rts mode would open.
  recorder.modem_lines = false;
  std::string why;
  // The message names TIOCGRS485, the request that reads the setting, so the open asks what is
  // there before changing it.
  EXPECT_EQ(Open({Rs485Mode::Kernel, RtsLevel::High, 0, 0}, &why), nullptr);
  EXPECT_EQ(why,
            "this device has no kernel RS-485 mode (TIOCGRS485 refused: Inappropriate ioctl for device); try the rts "
            "mode, which switches RTS around each frame from here, or an adapter that switches direction by itself "
            "(mode off)");
  std::printf("kernel mode on a pseudo-terminal: %s\n", why.c_str());
  EXPECT_EQ(Open({Rs485Mode::Rts, RtsLevel::High, 0, 0}, &why), nullptr);
  EXPECT_EQ(why,
            "this device has no RTS line to switch (TIOCMGET refused: Inappropriate ioctl for device); try the "
            "kernel mode, or an adapter that switches direction by itself (mode off)");
  // The same through the operating system's own calls, and the device is free again.
  EXPECT_EQ(OpenDeviceLine(peer_.path(), 9600, &why, nullptr, {Rs485Mode::Kernel, RtsLevel::High, 0, 0}), nullptr);
  EXPECT_NE(why.find("no kernel RS-485 mode"), std::string::npos) << why;
  EXPECT_NE(OpenDeviceLine(peer_.path(), 9600, &why), nullptr) << why;
}

TEST_F(Rs485Line, AWriteThatFailsStillGivesRtsBack) {
  std::string why;
  std::unique_ptr<Line> line = Open({Rs485Mode::Rts, RtsLevel::High, 0, 0}, &why);
  ASSERT_NE(line, nullptr) << why;
  recorder.fail_writes = true;
  const std::size_t opened = recorder.calls.size();
  EXPECT_FALSE(line->Write("#1A3$"));
  const std::vector<std::string> calls = Names(recorder.calls, opened);
  ASSERT_FALSE(calls.empty());
  // No drain after a write that failed, but RTS back all the same.
  EXPECT_EQ(calls, (std::vector<std::string>{"TIOCMBIS RTS", "write 5", "TIOCMBIC RTS"}));
}

TEST(Rs485Setting, TheOneLineFormReadsBackAndNamesWhatIsWrong) {
  // 1000000 is the largest delay taken and 1000001 the first refused; 99999999999 does not fit in
  // 32 bits and must be refused, not wrapped into range.
  const struct {
    const char* text;
    std::optional<Rs485> setting;
    const char* why;
  } cases[] = {
      {"off", Rs485{}, ""},
      {"rts", Rs485{Rs485Mode::Rts, RtsLevel::High, 0, 0}, ""},
      {"kernel,rts_on_send=low", Rs485{Rs485Mode::Kernel, RtsLevel::Low, 0, 0}, ""},
      {"rts,delay_before_send_us=100,delay_after_send_us=1000000", Rs485{Rs485Mode::Rts, RtsLevel::High, 100, 1000000},
       ""},
      {"rst", std::nullopt, "unknown mode 'rst' (off, kernel or rts)"},
      {"", std::nullopt, "unknown mode '' (off, kernel or rts)"},
      {"rts,rts_on_send=up", std::nullopt, "rts_on_send is high or low, not 'up'"},
      {"rts,delay_after_send_us=1000001", std::nullopt, "a delay is 0 to 1000000 µs, not '1000001'"},
      {"rts,delay_after_send_us=-1", std::nullopt, "a delay is 0 to 1000000 µs, not '-1'"},
      {"rts,delay_after_send_us=99999999999", std::nullopt, "a delay is 0 to 1000000 µs, not '99999999999'"},
      {"rts,delay_ms=1", std::nullopt,
       "unknown key 'delay_ms' (rts_on_send, delay_before_send_us, delay_after_send_us)"},
      {"rts,", std::nullopt, "'' is not KEY=VALUE"},
  };
  for (const auto& c : cases) {
    std::string why;
    const std::optional<Rs485> parsed = serial::ParseRs485(c.text, &why);
    EXPECT_EQ(parsed, c.setting) << c.text;
    if (!c.setting) {
      EXPECT_EQ(why, c.why) << c.text;
    } else {
      // Compares settings, not texts, so FormatRs485 may write out keys the input left at their
      // defaults.
      EXPECT_EQ(serial::ParseRs485(serial::FormatRs485(*parsed)), parsed) << c.text;
    }
  }
}

TEST(Rs485Setting, APortNumberTakesItsSettingFromItsOwnVariable) {
  setenv("KORVANE_COM7_RS485", "rts,rts_on_send=low", 1);
  setenv("KORVANE_COM8_RS485", "bogus", 1);
  unsetenv("KORVANE_COM9_RS485");
  std::string why;
  EXPECT_EQ(serial::PortRs485(7, &why), (Rs485{Rs485Mode::Rts, RtsLevel::Low, 0, 0}));
  EXPECT_EQ(serial::PortRs485(9, &why), Rs485{});
  // A malformed value gives no setting at all, which keeps it apart from the unset variable's
  // plain off.
  EXPECT_EQ(serial::PortRs485(8, &why), std::nullopt);
  EXPECT_EQ(why, "KORVANE_COM8_RS485: unknown mode 'bogus' (off, kernel or rts)");
  // A malformed setting fails the open, and says so, before the device is touched.
  std::unique_ptr<Line> line = OpenPortLine(8, 9600, &why);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(why, "KORVANE_COM8_RS485: unknown mode 'bogus' (off, kernel or rts)");
  // The environment belongs to the whole process, so later tests would see these.
  unsetenv("KORVANE_COM7_RS485");
  unsetenv("KORVANE_COM8_RS485");
}

TEST(Rs485Setting, ANetworkLineIsRefusedWithTheReason) {
  for (const char* url : {"tcp://127.0.0.1:1", "rfc2217://127.0.0.1:1"}) {
    std::string why;
    // The expected reason is about the mode and not a failed connection, so no server has to
    // listen at these addresses.
    EXPECT_EQ(OpenDeviceLine(url, 9600, &why, nullptr, {Rs485Mode::Rts, RtsLevel::High, 0, 0}), nullptr);
    EXPECT_EQ(why,
              "RS-485 rts mode needs a local serial device; over the network the far end's interface switches the "
              "direction")
        << url;
  }
}

TEST(Rs485Setting, TheTraceSaysWhatWasAskedAndReadBack) {
  // A plain TEST has no fixture SetUp, so the reset is done here.
  recorder = Recorder{};
  recorder.driver = Driver::Takes;
  testing::PtyPeer peer;
  std::vector<std::string> lines;
  auto log = std::make_shared<TraceLog>([&lines](std::string_view line) { lines.emplace_back(line); });
  const std::string path = peer.path();
  LineOpener opener = TracingOpener(
      [&path](std::int32_t, std::int32_t baud, std::string* why) {
    return OpenSerialLine(path, baud, {Rs485Mode::Kernel, RtsLevel::High, 0, 0}, Recording, why);
      },
      log, path);
  std::string why;
  // The line returned is a temporary and closes at the end of this statement; the trace is
  // searched afterwards.
  ASSERT_NE(opener(1, 9600, &why), nullptr) << why;
  bool said = false;
  for (const std::string& line : lines)
    said = said ||
           line.find(path + ": RS-485 kernel mode, RTS high on send, delays 0/0 µs, read back") != std::string::npos;
  EXPECT_TRUE(said) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace korvane
