// SPDX-License-Identifier: MIT
#include "korvane/port.h"

#include <gtest/gtest.h>

#include <cstdio>
#if !defined(_WIN32)
#include <stdlib.h>
#include <unistd.h>
#endif

#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "scripted_line.h"

namespace korvane {
namespace {

using testing::FakeClock;
using testing::ScriptedLine;
using testing::ScriptedPort;
using testing::Stx;

// Runs a Port, mostly over scripted lines and a fake clock, to pin down when it opens its line and
// with which numbers. InitPort, the channel operations and DrainUntilQuiet reach the line through
// the port's opener, whose log of numbers and rates tells a new open from a reuse. A reply is
// queued before the operation whose write it answers. The drain tests queue bytes at fixed ticks
// and read the elapsed time off the fake clock.
TEST(Port, InitPortRemembersTheNumbersAndOpens) {
  ScriptedPort s;
  EXPECT_EQ(s.port().InitPort(3, 9600), 0);
  EXPECT_TRUE(s.port().IsOpen());
  ASSERT_EQ(s.opens().size(), 1u);
  EXPECT_EQ(s.opens()[0].number, 3);
  EXPECT_EQ(s.opens()[0].baud, 9600);
}

// InitPort on an open port returns 0 without calling the opener. The new numbers wait until
// ClosePort has released port 3 and something opens the port again.
TEST(Port, InitPortWhileOpenChangesOnlyTheRememberedNumbers) {
  ScriptedPort s;
  EXPECT_EQ(s.port().InitPort(3, 9600), 0);
  EXPECT_EQ(s.port().InitPort(4, 19200), 0);
  EXPECT_EQ(s.opens().size(), 1u);  // port 3 stays in use
  EXPECT_EQ(s.port().ClosePort(), 0);
  // The next channel operation opens port 4 at the second rate.
  s.line().ReplyToNextWrite({{1, Stx("0001") + "OK"}});
  EXPECT_EQ(ADIn(s.port(), 1, 0).status, StatusOk);
  ASSERT_EQ(s.opens().size(), 2u);
  EXPECT_EQ(s.opens()[1].number, 4);
  EXPECT_EQ(s.opens()[1].baud, 19200);
}

#if !defined(_WIN32)
// The reason a tool can tell apart: a path that names no terminal.
TEST(Port, APathThatIsNoTerminalIsRefusedWithItsOwnReason) {
  char path[] = "/tmp/korvane-port-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  Port port(Port::FixedLineOpener(path));
  EXPECT_EQ(port.InitPort(1, 9600), -1);
  EXPECT_TRUE(port.open_refused_not_serial()) << port.open_error();
  EXPECT_EQ(port.open_error(), "not a serial device (a regular file)");
  Port missing(Port::FixedLineOpener("/dev/korvane-no-such-device"));
  EXPECT_EQ(missing.InitPort(1, 9600), -1);
  // A missing device fails with the same -1, so only this flag separates a wrong kind of path from
  // an absent one.
  EXPECT_FALSE(missing.open_refused_not_serial()) << missing.open_error();
  std::remove(path);
}
#endif

TEST(Port, FailedOpenIsRetriedByEveryLaterCall) {
  ScriptedPort s;
  s.SetOpenable(false);
  EXPECT_EQ(s.port().InitPort(9, 9600), -1);
  EXPECT_FALSE(s.port().IsOpen());
  EXPECT_EQ(s.port().open_error(), "no such device");
  EXPECT_EQ(ADIn(s.port(), 1, 0).status, StatusPortNotOpen);
  s.SetOpenable(true);
  s.line().ReplyToNextWrite({{1, Stx("0042") + "OK"}});
  EXPECT_EQ(ADIn(s.port(), 1, 0).value, 42.0f);
  // One attempt each for InitPort, the refused ADIn and the ADIn that succeeded; the success also
  // clears the error text.
  EXPECT_EQ(s.opens().size(), 3u);
  EXPECT_TRUE(s.port().open_error().empty());
}

TEST(Port, ClosePortWithNothingOpenDoesNothing) {
  ScriptedPort s;
  EXPECT_EQ(s.port().ClosePort(), 0);
  EXPECT_EQ(s.port().ClosePort(), 0);
  EXPECT_TRUE(s.opens().empty());
}

// Without an InitPort the remembered number and rate are both 0, and the operation still goes to
// the opener instead of failing early.
TEST(Port, ChannelOperationBeforeInitTriesPortZero) {
  ScriptedPort s;
  s.SetOpenable(false);
  EXPECT_EQ(ADIn(s.port(), 1, 0).status, StatusPortNotOpen);
  ASSERT_EQ(s.opens().size(), 1u);
  EXPECT_EQ(s.opens()[0].number, 0);
  EXPECT_EQ(s.opens()[0].baud, 0);
}

// Neither silence nor an ER reply makes the port drop its line. The first ADIn has no reply
// queued, the second reads ER, and the log still holds the single open made by InitPort.
TEST(Port, StaysOpenWhateverTheOutcome) {
  ScriptedPort s;
  ASSERT_EQ(s.port().InitPort(1, 9600), 0);
  EXPECT_EQ(ADIn(s.port(), 1, 0).status, StatusNoReply);
  s.line().ReplyToNextWrite({{1, "ER"}});
  EXPECT_EQ(ADIn(s.port(), 1, 0).status, StatusModuleError);
  EXPECT_TRUE(s.port().IsOpen());
  EXPECT_EQ(s.opens().size(), 1u);
}

// A line whose device went away counts as closed: the next operation opens
// the remembered port again, as after ClosePort.
TEST(Port, ALostLineIsOpenedAgainByTheNextOperation) {
  FakeClock clock;
  ScriptedLine script(clock);
  // Forwards to the shared script but answers Lost from the test's own flag. Both are references,
  // because the Port owns each Losable and the test must still reach them; they are declared
  // before the port and so outlive it.
  struct Losable final : Line {
    explicit Losable(ScriptedLine& line, bool& lost) : line_(line), lost_(lost) {}
    bool Write(std::string_view bytes) override { return line_.Write(bytes); }
    std::uint32_t BytesWaiting() override { return line_.BytesWaiting(); }
    std::string Read() override { return line_.Read(); }
    std::uint32_t WaitBytes(std::uint32_t ms) override { return line_.WaitBytes(ms); }
    bool Lost() noexcept override { return lost_; }
    ScriptedLine& line_;
    bool& lost_;
  };
  bool lost = false;
  std::vector<std::int32_t> opened;
  Port port(
      [&](std::int32_t number, std::int32_t, std::string*) -> std::unique_ptr<Line> {
        opened.push_back(number);
        // A fresh line starts out present; left set, the flag would make the replacement look lost
        // too.
        lost = false;
        return std::make_unique<Losable>(script, lost);
      },
      clock);
  ASSERT_EQ(port.InitPort(6, 9600), 0);
  script.ReplyToNextWrite({{1, "OK"}});
  EXPECT_EQ(DigOut(port, 1, 0, 1).status, StatusOk);
  EXPECT_EQ(opened.size(), 1u);

  lost = true;  // the device went away after that call
  script.ReplyToNextWrite({{1, "OK"}});
  EXPECT_EQ(DigOut(port, 1, 0, 1).status, StatusOk);
  EXPECT_EQ(opened, (std::vector<std::int32_t>{6, 6}));
}

// DrainUntilQuiet: what came in is dropped until the line has been quiet for
// the quiet time (and the listening time has passed); noise that never stops
// ends it at the cap.
TEST(Port, DrainUntilQuietWaitsForTheQuietTimeAfterTheLastBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::string>> arrivals;  // ticks after the start
    std::uint32_t listen_ms;
    bool came;
    std::uint32_t elapsed_ms;
  };
  // The drain ends at the later of the listening time and the last arrival plus the quiet time:
  // bytes at 10 and 30 give 30 + 50 = 80, while bytes due at 70 miss a drain that ended at 50.
  const Case cases[] = {
      {"a quiet line", {}, 0, false, 50},
      {"a quiet line, listened to longer", {}, 120, false, 120},
      {"bytes, then quiet", {{10, "ab"}, {30, "c"}}, 0, true, 80},
      {"bytes after the quiet time are not waited for", {{70, "late"}}, 0, false, 50},
  };
  for (const Case& c : cases) {
    ScriptedPort s;
    ASSERT_EQ(s.port().InitPort(1, 9600), 0);
    const std::uint32_t start = s.clock().NowMs();
    for (const auto& [tick, bytes] : c.arrivals) s.line().ArriveAt(start + tick, bytes);
    EXPECT_EQ(s.port().DrainUntilQuiet(50, c.listen_ms, 1000), c.came) << c.name;
    EXPECT_EQ(s.clock().NowMs() - start, c.elapsed_ms) << c.name;
    EXPECT_EQ(s.line().unread(), "") << c.name;  // what came (and nothing late) was taken
  }
}

TEST(Port, DrainUntilQuietStopsAtTheCapWhileNoiseGoesOn) {
  ScriptedPort s;
  ASSERT_EQ(s.port().InitPort(1, 9600), 0);
  const std::uint32_t start = s.clock().NowMs();
  for (std::uint32_t t = 10; t < 2000; t += 10) s.line().ArriveAt(start + t, "x");
  EXPECT_TRUE(s.port().DrainUntilQuiet(50, 0, 300));
  const std::uint32_t elapsed = s.clock().NowMs() - start;
  // Bytes come every 10 ms, so 50 quiet ms never occur before the cap of 300. The upper bound
  // leaves room for one last wait of up to 50 ms begun just before the cap.
  EXPECT_GE(elapsed, 300u);
  EXPECT_LT(elapsed, 360u);
}

TEST(Port, DrainUntilQuietIsFalseWhenThePortCannotBeOpened) {
  ScriptedPort s;
  s.SetOpenable(false);
  // False is also the answer for a quiet line, so the result alone does not show that the port
  // failed to open.
  EXPECT_FALSE(s.port().DrainUntilQuiet(50, 0, 300));
}

}  // namespace
}  // namespace korvane
