// SPDX-License-Identifier: MIT
// The frame trace: how bytes are shown, what the decorator logs, and that a
// trace never changes what the line or the call does.
#include "korvane/lines/trace.h"
#include "korvane/call_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/analog.h"
#include "scripted_line.h"
#include "terminal.h"

namespace korvane {
namespace {

using testing::ScriptedPort;
using testing::Stx;

TEST(EscapeBytes, ShowsEveryByteThatIsNotPrintableAsAnEscape) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {std::string("\x02"
                   "0512\x03"
                   "OK",
                   8),
       "\\x020512\\x03OK"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\r\n\x7f\xff", "\\x0D\\x0A\\x7F\\xFF"},
      {"back\\slash", "back\\\\slash"},
      {" #~$", " #~$"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeBytes(c.bytes), c.shown) << c.shown;
}

// Collects the lines a log would write.
struct Collected {
  // Declared before the log, whose sink appends to it, so the vector exists first and is destroyed
  // last.
  std::vector<std::string> lines;
  // The sink captures this, so a Collected has to stay where it was built: a copy would share a
  // log that still writes into the first object's lines. Each line is stored as a string of its
  // own because the view need not outlive the call.
  std::shared_ptr<TraceLog> log =
      std::make_shared<TraceLog>([this](std::string_view line) { lines.emplace_back(line); });
};

TEST(TraceLine, LogsFramesAndChunksAndChangesNothing) {
  Collected trace;
  ScriptedPort traced;
  ScriptedPort plain;
  Port port(TracingOpener(
                [&](std::int32_t, std::int32_t, std::string*) -> std::unique_ptr<Line> {
                  return std::make_unique<testing::ScriptedPort::Forwarder>(traced.line());
                },
                trace.log),
            traced.clock());
  traced.line().ReplyToNextWrite({{5, Stx("05")},
                                  {9,
                                   "12"
                                   "\x03"
                                   "OK"}});
  plain.line().ReplyToNextWrite({{5, Stx("05")},
                                 {9,
                                  "12"
                                  "\x03"
                                  "OK"}});

  const Result<float> with = ADIn(port, 1, 3);
  const Result<float> without = ADIn(plain.port(), 1, 3);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.value, without.value);
  EXPECT_EQ(traced.clock().NowMs(), plain.clock().NowMs());

  ASSERT_EQ(trace.lines.size(), 4u);
  const std::regex stamp(R"(\[\d+ us\] .*)");
  for (const std::string& line : trace.lines) EXPECT_TRUE(std::regex_match(line, stamp)) << line;
  EXPECT_NE(trace.lines[0].find("] opened port 0 at 0 baud"), std::string::npos) << trace.lines[0];
  EXPECT_NE(trace.lines[1].find("] -> #1A3$"), std::string::npos) << trace.lines[1];
  EXPECT_NE(trace.lines[2].find("] <- \\x0205\\x03"), std::string::npos) << trace.lines[2];
  EXPECT_NE(trace.lines[3].find("] <- 12\\x03OK"), std::string::npos) << trace.lines[3];
}

TEST(TraceLine, AFailedOpenIsLoggedAndStillFails) {
  Collected trace;
  // The system clock will do here because the open fails and no exchange ever waits on it.
  Port port(TracingOpener(
                [](std::int32_t, std::int32_t, std::string* why) -> std::unique_ptr<Line> {
                  *why = "no such device";
                  return nullptr;
                },
                trace.log),
            SystemClock());
  // The failure passes through the decorator unchanged: InitPort returns -1 and the opener's
  // reason reaches open_error.
  EXPECT_EQ(port.InitPort(4, 9600), -1);
  EXPECT_EQ(port.open_error(), "no such device");
  ASSERT_EQ(trace.lines.size(), 1u);
  // Worded as an open that failed, naming the device the number stands for.
  EXPECT_NE(trace.lines[0].find("] could not open " + ComDeviceName(4) + " (port 4): no such device"),
            std::string::npos)
      << trace.lines[0];
}

// A port that opens but did not take a setting: the trace says which, with
// the OS error, and the port stays open.
TEST(TraceLine, ASettingTheDeviceRefusedIsLoggedAfterTheOpen) {
  Collected trace;
  ScriptedPort scripted;
  // A line returned together with a reason means the port is open but a setting was refused. A
  // null line with a reason, as in the test above, means the open failed.
  Port port(TracingOpener(
                [&](std::int32_t, std::int32_t, std::string* why) -> std::unique_ptr<Line> {
                  *why = "the baud rate 250000 (TCSETS2) refused: Invalid argument";
                  return std::make_unique<testing::ScriptedPort::Forwarder>(scripted.line());
                },
                trace.log, "/dev/ttyUSB7"),
            scripted.clock());
  EXPECT_EQ(port.InitPort(1, 250000), 0);
  // The port is usable, so the refusal is not reported as an open error and shows up in the trace
  // alone.
  EXPECT_EQ(port.open_error(), "");
  ASSERT_EQ(trace.lines.size(), 2u);
  // The name given to TracingOpener stands in for the port number: the line says /dev/ttyUSB7, not
  // port 1.
  EXPECT_NE(trace.lines[0].find("] opened /dev/ttyUSB7 at 250000 baud"), std::string::npos) << trace.lines[0];
  EXPECT_NE(trace.lines[1].find("] /dev/ttyUSB7 did not take every setting: the baud rate 250000 (TCSETS2) "
                                "refused: Invalid argument"),
            std::string::npos)
      << trace.lines[1];
}

TEST(TraceLog, ASinkThatThrowsLosesTheLineNotTheCall) {
  ScriptedPort scripted;
  auto throwing = std::make_shared<TraceLog>([](std::string_view) { throw std::runtime_error("disk full"); });
  Port port(TracingOpener(
                [&](std::int32_t, std::int32_t, std::string*) -> std::unique_ptr<Line> {
                  return std::make_unique<testing::ScriptedPort::Forwarder>(scripted.line());
                },
                throwing),
            scripted.clock());
  scripted.line().ReplyToNextWrite({{5, Stx("0042") + "OK"}});
  EXPECT_EQ(ADIn(port, 1, 0).value, 42.0f);
  LogCall(*throwing, "ADIn", StatusOk, std::chrono::microseconds(5));
}

TEST(TraceLog, CallLinesNameTheOperationStatusAndDuration) {
  Collected trace;
  LogCall(*trace.log, "DigIn", StatusNoReply, std::chrono::microseconds(3000123));
  ASSERT_EQ(trace.lines.size(), 1u);
  EXPECT_NE(trace.lines[0].find("] DigIn: status -4 (no reply), 3000123 us"), std::string::npos) << trace.lines[0];
  // Once a line is opened its name goes into the words of the calls that
  // failed for it; InitPort's -1 reads as the failed open it is.
  trace.log->SetDevice("/dev/ttyUSB0 (port 2)");
  LogCall(*trace.log, "DigIn", StatusNoReply, std::chrono::microseconds(3000123));
  LogCall(*trace.log, "InitPort", -1, std::chrono::microseconds(40));
  LogCall(*trace.log, "ADIn", StatusPortNotOpen, std::chrono::microseconds(40));
  ASSERT_EQ(trace.lines.size(), 4u);
  EXPECT_NE(trace.lines[1].find("] DigIn: status -4 (no reply from /dev/ttyUSB0 (port 2)), 3000123 us"),
            std::string::npos)
      << trace.lines[1];
  EXPECT_NE(trace.lines[2].find("] InitPort: status -1 (could not open /dev/ttyUSB0 (port 2)), 40 us"),
            std::string::npos)
      << trace.lines[2];
  EXPECT_NE(trace.lines[3].find("] ADIn: status -2 (port not open: /dev/ttyUSB0 (port 2)), 40 us"), std::string::npos)
      << trace.lines[3];
}

TEST(TraceLog, FromEnvironmentAppendsToTheNamedFileAndIgnoresWhatCannotOpen) {
  // A writable array, because mkstemp replaces the six X characters in place with the name it
  // picked.
  char path[] = "/tmp/korvane-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the name is needed from here on; the log opens the file for itself.
  close(fd);
  setenv("KORVANE_TRACE", path, 1);
  auto log = TraceLog::FromEnvironment();
  ASSERT_NE(log, nullptr);
  log->Written("#1A3$", true);
  log->Written("#1A4$", false);
  // The log is released before the file is read, so the result does not depend on when its lines
  // reach the file.
  log.reset();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The newline straight after the frame shows that a write that worked gets no remark, unlike the
  // failed one below.
  EXPECT_NE(text.str().find("-> #1A3$\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("-> #1A4$  (write failed)\n"), std::string::npos) << text.str();
  std::remove(path);

  // Three ways to end up without a log: a path that cannot be opened, an empty value and no
  // variable at all. The variable belongs to the whole process, so the last step also leaves it
  // unset for other tests.
  setenv("KORVANE_TRACE", "/nonexistent-directory/trace.txt", 1);
  EXPECT_EQ(TraceLog::FromEnvironment(), nullptr);
  setenv("KORVANE_TRACE", "", 1);
  EXPECT_EQ(TraceLog::FromEnvironment(), nullptr);
  unsetenv("KORVANE_TRACE");
  EXPECT_EQ(TraceLog::FromEnvironment(), nullptr);
}

// A reader that stops draining: lines that cannot be written at once are
// dropped (no call waits for room), and the first line written once there is
// room again says how many.
TEST(TraceLog, LinesThatFindNoRoomAreDroppedAndCountedInTheNextLine) {
  char dir[] = "/tmp/korvane-trace-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(TraceLog::ToFile(fifo), nullptr);  // nobody reads: no trace, at once

  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto log = TraceLog::ToFile(fifo);
  ASSERT_NE(log, nullptr);
  const std::string frame(1000, 'F');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) log->Written(frame, true);  // 200 KB into a 64 KiB pipe
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  std::string drained;
  char buffer[65536];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) drained.append(buffer, static_cast<std::size_t>(n));
  const std::size_t kept = static_cast<std::size_t>(std::count(drained.begin(), drained.end(), '\n'));
  ASSERT_LT(kept, 200u);
  log->Note("after");
  const ssize_t n = read(reader, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string next(buffer, static_cast<std::size_t>(n));
  EXPECT_NE(next.find("(" + std::to_string(200 - kept) + " trace lines dropped) after\n"), std::string::npos) << next;

  // The reader goes away: lines are dropped, and the host is not ended by
  // SIGPIPE.
  close(reader);
  log->Note("nobody reads this");
  log->Note("nor this");
  log.reset();
  std::remove(fifo.c_str());
  rmdir(dir);
}

TEST(TraceLog, ALongLineIsCutToTheBound) {
  Collected trace;
  trace.log->Read(std::string(4096, '\x02'));  // a 4 KiB chunk: 16 KiB escaped
  trace.log->Read("short");
  ASSERT_EQ(trace.lines.size(), 2u);
  EXPECT_LE(trace.lines[0].size(), MaxTraceLineBytes);
  EXPECT_TRUE(std::regex_search(trace.lines[0], std::regex(R"(<- (\\x02)+.* \.\.\. \(\d+ more\)$)")))
      << trace.lines[0].substr(0, 80);
  EXPECT_NE(trace.lines[1].find("] <- short"), std::string::npos);
}

// Descriptor 2 of this process made `fd` for the life of the object.
class StandardErrorAs {
 public:
  explicit StandardErrorAs(int fd) : saved_(dup(2)) { dup2(fd, 2); }
  ~StandardErrorAs() {
    dup2(saved_, 2);
    close(saved_);
  }
  StandardErrorAs(const StandardErrorAs&) = delete;
  StandardErrorAs& operator=(const StandardErrorAs&) = delete;

 private:
  int saved_;
};

// Standard error a pipe with less room than a trace line of a 4 KiB reply
// chunk, its reader busy for seconds: the call still takes no time and its
// status is the reply's.
TEST(TraceLog, StandardErrorNearlyFullNeverHoldsACall) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETPIPE_SZ, 65536), 65536);
  {
    const std::string fill(65536 - 5000, 'x');  // one page of the pipe left free, and a little
    ASSERT_EQ(write(ends[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a reader slow to come
    char buffer[65536];
    for (pollfd in{ends[0], POLLIN, 0}; !done || poll(&in, 1, 0) > 0;) {
      if (poll(&in, 1, 100) > 0 && read(ends[0], buffer, sizeof buffer) <= 0) break;
    }
  });
  std::int32_t status = 0;
  double ms = 0;
  {
    const StandardErrorAs err(ends[1]);
    auto log = TraceLog::ToFile("-");
    ASSERT_NE(log, nullptr);
    ScriptedPort traced;
    Port port(TracingOpener(
                  [&](std::int32_t, std::int32_t, std::string*) -> std::unique_ptr<Line> {
                    return std::make_unique<testing::ScriptedPort::Forwarder>(traced.line());
                  },
                  log),
              traced.clock());
    traced.line().ReplyToNextWrite({{5, std::string(4096, '\x01')}, {6, Stx("0042") + "OK"}});  // 16 KiB escaped
    const auto start = std::chrono::steady_clock::now();
    status = ADIn(port, 1, 0).status;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  done = true;
  close(ends[1]);
  reader.join();
  close(ends[0]);
  std::printf("ADIn with standard error a nearly full pipe: status %d in %.2f ms\n", status, ms);
  EXPECT_EQ(status, StatusOk);
  EXPECT_LT(ms, 1000.0) << "a trace write waited for the pipe's reader";
}

// A trace that names the port's own device never writes onto the line: it
// goes to standard error, and says so there; when standard error is that
// device too, nowhere.
TEST(TraceLog, ADestinationThatIsTheLineItselfIsRefused) {
  struct Case {
    const char* what;
    bool trace_is_standard_error;  // KORVANE_TRACE=- with descriptor 2 the device
  };
  for (const Case c : {Case{"a trace file naming the device", false}, Case{"standard error the device", true}}) {
    testing::PseudoTerminal pty;
    int err_ends[2];
    ASSERT_EQ(pipe2(err_ends, O_NONBLOCK), 0);
    const int device = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(device, 0);
    {
      const StandardErrorAs err(c.trace_is_standard_error ? device : err_ends[1]);
      auto log = TraceLog::ToFile(c.trace_is_standard_error ? "-" : pty.path());
      ASSERT_NE(log, nullptr) << c.what;
      Port port(TracingOpener(Port::FixedLineOpener(pty.path()), log, pty.path()));
      ASSERT_EQ(port.InitPort(1, 9600), 0) << c.what;
      ASSERT_TRUE(port.EnsurePortOpen()->Write("#2S071$"));
      EXPECT_EQ(pty.ReadFor(std::chrono::milliseconds(300)), "#2S071$") << c.what << ": the trace reached the line";
      port.ClosePort();
    }
    close(device);
    close(err_ends[1]);
    char buffer[4096];
    const ssize_t n = read(err_ends[0], buffer, sizeof buffer);
    const std::string said = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    close(err_ends[0]);
    if (c.trace_is_standard_error) {
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_NE(said.find("] the trace " + pty.path() + " is " + pty.path() +
                          ", the port's own line: tracing to standard error instead\n"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("] -> #2S071$\n"), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace korvane
