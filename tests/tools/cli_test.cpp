// SPDX-License-Identifier: MIT
// The korvane tool run in-process on a responder line: what each subcommand
// sends, prints and exits with, for good replies, bad ones and silence.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "commands/watch.h"
#include "common/args.h"
#include "common/timestamp.h"
#include "responder_line.h"

namespace korvane::testing {
namespace {

// Runs the tool's cli::Main inside the test process and compares what comes back: exit code,
// stdout, stderr and the frames put on the line. RunTool is the usual path: it captures both
// streams in strings, hands the tool an opener that leads to a scripted responder, and returns the
// results with the LineLog that the opener filled during the run. Parameterized suites hold the
// tables of one-shot commands, failing replies, usage errors and scan timings. Tests that need a
// device that disappears or an output that refuses bytes bring their own opener or stream. Some
// tests call the argument, timestamp and sparkline helpers directly.
struct ToolRun {
  // Starts at -1, an exit code no test here expects, until cli::Main's result replaces it.
  int code = -1;
  std::string out;
  std::string err;
  // Shared with the opener, which writes to it while the tool runs; the test reads it afterwards.
  // It stays empty when RunOptions::opener is set, so such a test has to keep a log of its own.
  std::shared_ptr<LineLog> log;
};

// Tests fill this with designated initializers, such as {.out_is_tty = true, .stop_requested =
// ...}. C++ wants those in declaration order, so moving a field here can break the callers; the
// defaults let a test name just the fields it needs.
struct RunOptions {
  bool out_is_tty = false;
  bool err_is_tty = false;
  // Text handed to the responder's opener as the reason an open fails. The OpenFailure tests set
  // it and expect to find it again after "cannot open PATH: ".
  std::string open_failure = {};
  // Copied into Io as it stands, so it is an empty function unless a test sets one. It may capture
  // the test's locals by reference, because cli::Main returns before RunTool does.
  std::function<bool()> stop_requested = {};
  // When this is set, the responder argument and open_failure go unused.
  korvane::Port::Opener opener = {};  // replaces the responder line when set
};

// The overload that does the work; the one taking a plain Responder wraps it and calls this one.
// Words exclude the program name: the first is the command or a tool option such as --version.
ToolRun RunTool(std::vector<std::string> words, TimedResponder responder, RunOptions options = {}) {
  std::ostringstream out;
  std::ostringstream err;
  ToolRun run;
  run.log = std::make_shared<LineLog>();
  // Io is built from the two streams themselves, so they are declared before it and have to live
  // until cli::Main has returned and their text has been copied out.
  cli::Io io{out, err};
  io.out_is_tty = options.out_is_tty;
  io.err_is_tty = options.err_is_tty;
  // Just one branch is evaluated, so the responder is moved from when no opener was given. run.log
  // is passed without a move because the caller needs the same log afterwards.
  io.opener = options.opener ? options.opener : ResponderOpener(std::move(responder), run.log, options.open_failure);
  io.stop_requested = options.stop_requested;
  run.code = cli::Main(words, io);
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Takes callables that answer with one string, and lets AtOnce turn them into a TimedResponder. A
// callable returning a list of Chunk picks the other overload instead, as the scan timing test
// does.
ToolRun RunTool(std::vector<std::string> words, Responder responder, RunOptions options = {}) {
  return RunTool(std::move(words), AtOnce(std::move(responder)), std::move(options));
}

// Answers whatever the frame says, so a wrong frame still gets a good reply. A test that cares
// what was sent has to check log->frames as well. The reply is captured by value, since the
// responder outlives this call.
Responder Always(std::string reply) {
  return [reply](std::string_view) { return reply; };
}

// The empty string means that nothing comes back, so an exchange lasts until its timeout. Tests
// that let the tool ask a silent line therefore pass a short --timeout, unless the default itself
// is under test.
Responder Silent() {
  return [](std::string_view) { return std::string(); };
}

// Gives a braced list a definite type where none could be deduced, as in the range-for over two
// word lists in the Help tests.
std::vector<std::string> Words(std::initializer_list<std::string> words) { return words; }

// The address a frame is sent to: "#12A3$" -> 12.
int FrameAddress(std::string_view frame) {
  // Starts behind the '#' and stops at the command letter. For "#-3E0$" the loop leaves end at 3,
  // and the two characters from index 1 are "-3".
  std::size_t end = 1;
  while (end < frame.size() && (frame[end] == '-' || (frame[end] >= '0' && frame[end] <= '9'))) ++end;
  // std::stoi throws when no digits were found, so this is for frames that carry an address, not
  // for free text such as "hello".
  return std::stoi(std::string(frame.substr(1, end - 1)));
}

// ---------------------------------------------------------------- one-shot commands

struct OneShotCase {
  // Also becomes the suffix of the test's name, so it has to be unique within the suite and made
  // of letters, digits and underscores.
  std::string name;
  // The command itself is the first word; the test puts the device option directly behind it.
  std::vector<std::string> words;  // after "--device /dev/x"
  std::string reply;
  // The one frame the command may send, compared byte for byte.
  std::string frame;
  // The whole of stdout, final newline included, not a fragment.
  std::string out;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of a dump of the object's bytes. It has to stay in the same namespace as the type.
void PrintTo(const OneShotCase& c, std::ostream* os) { *os << c.name; }

class OneShot : public ::testing::TestWithParam<OneShotCase> {};

// Covers the good path of a command in one exchange: the exit code, both streams and the log are
// compared in full, so an extra frame or a stray warning fails the case too.
TEST_P(OneShot, SendsTheFramePrintsTheReadingAndExitsZero) {
  const OneShotCase& c = GetParam();
  // GetParam returns a const reference to the shared case, so the words are copied before they are
  // extended.
  std::vector<std::string> words = c.words;
  // Inserting at index 1 keeps the command first: {"din4", "--address", "7"} becomes din4 --device
  // /dev/x --address 7.
  words.insert(words.begin() + 1, {"--device", "/dev/x"});
  const ToolRun run = RunTool(words, Always(c.reply));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, "");
  // A vector of one element, so a repeated exchange would fail as surely as a wrong frame.
  EXPECT_EQ(run.log->frames, std::vector<std::string>{c.frame});
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OneShot,
    ::testing::Values(
        OneShotCase{"ain", Words({"ain", "--address", "1", "--channel", "3"}), Stx("0512") + "OK", "#1A3$",
                    "module 1 analog input 3: 512\n"},
        OneShotCase{"ain8", Words({"ain8", "--address", "4"}), Stx("00010002000300040005000600074095") + "OK", "#4L$",
                    "module 4 analog input 0: 1\nmodule 4 analog input 1: 2\nmodule 4 analog input 2: 3\n"
                    "module 4 analog input 3: 4\nmodule 4 analog input 4: 5\nmodule 4 analog input 5: 6\n"
                    "module 4 analog input 6: 7\nmodule 4 analog input 7: 4095\n"},
        OneShotCase{"aout", Words({"aout", "--address", "2", "--channel", "0", "--value", "47"}), "OK", "#2D00047$",
                    "module 2 analog output 0 set to 47\n"},
        OneShotCase{"aout_rounds_half_to_even", Words({"aout", "--address", "2", "--channel", "1", "--value=2.5"}),
                    "OK", "#2D10002$", "module 2 analog output 1 set to 2\n"},
        OneShotCase{"aout_negative", Words({"aout", "--address", "2", "--channel", "0", "--value", "-5"}), "OK",
                    "#2D0-0005$", "module 2 analog output 0 set to -5\n"},
        OneShotCase{"din", Words({"din", "--address", "7", "--channel", "2"}), Stx("1"), "#7E2$",
                    "module 7 digital input 2: 1\n"},
        OneShotCase{"dinx", Words({"dinx", "--address", "7", "--channel", "20"}), Stx("0"), "#7U20$",
                    "module 7 extended digital input 20: 0\n"},
        OneShotCase{"din4", Words({"din4", "--address", "7"}), Stx("5"), "#7F$",
                    "module 7 digital inputs 0-3: 5 (binary 0101)\n"},
        OneShotCase{"din16_hex", Words({"din16", "--address", "7"}), Stx("$BEEF"), "#7V$",
                    "module 7 digital inputs 0-15: 48879 (binary 1011 1110 1110 1111)\n"},
        OneShotCase{"dout_low_channel", Words({"dout", "--address", "1", "--channel", "7", "--state", "1"}), "OK",
                    "#1S071$", "module 1 digital output 7 set to 1\n"},
        OneShotCase{"dout_high_channel", Words({"dout", "--address", "1", "--channel", "18", "--state", "0"}), "OK",
                    "#1C020$", "module 1 digital output 18 set to 0\n"},
        OneShotCase{"negative_address", Words({"din", "--address", "-3", "--channel", "0"}), Stx("1"), "#-3E0$",
                    "module -3 digital input 0: 1\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- failures

struct FailureCase {
  // Serves as the test name suffix as well, under the same limits as in OneShotCase.
  std::string name;
  std::string reply;
  // The exit code, which is the library's status with its sign turned: 3 here stands for status -3
  // in the JSON.
  int code;
  // Without the "korvane: " prefix and the newline, because the same text is also expected inside
  // the JSON object, where neither appears.
  std::string message;
  std::string status_name;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Both tests of this suite run for each reply, so one table row checks the plain and the JSON form
// of the same failure.
class Failure : public ::testing::TestWithParam<FailureCase> {};

// The library writes -1 back into the address on these failures; the tool
// must still name the module it asked.
TEST_P(Failure, ExitsWithItsCodeAndNamesTheModuleAskedInWords) {
  const FailureCase& c = GetParam();
  // The 60 ms keep the silent case short and are also quoted in its message, so the number here
  // and the one in the table have to change together.
  const ToolRun run =
      RunTool({"ain", "--device", "/dev/x", "--address", "9", "--channel", "0", "--timeout", "60"}, Always(c.reply));
  EXPECT_EQ(run.code, c.code);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "korvane: " + c.message + "\n");
}

// With --json the failure is described on stdout as an object, yet the exit code is the same as in
// plain form. Address and channel come from the command line, so 9 is expected even though the
// call failed.
TEST_P(Failure, JsonCarriesStatusAndMessage) {
  const FailureCase& c = GetParam();
  const ToolRun run = RunTool(
      {"ain", "--device", "/dev/x", "--address", "9", "--channel", "0", "--timeout", "60", "--json"}, Always(c.reply));
  EXPECT_EQ(run.code, c.code);
  // Status is built by negating the exit code: the silent case exits with 4 and prints
  // "status":-4.
  EXPECT_EQ(run.out, "{\"command\":\"ain\",\"address\":9,\"channel\":0,\"status\":" + std::to_string(-c.code) +
                         ",\"status_name\":\"" + c.status_name + "\",\"message\":\"" + c.message + "\"}\n");
}

// "xyz" and a bare "OK" share exit code 1 although one is unreadable and the other lacks its data,
// while "ER" is a readable answer with a code of its own, 3.
INSTANTIATE_TEST_SUITE_P(
    Replies, Failure,
    ::testing::Values(FailureCase{"module_error", "ER", 3, "module 9 on /dev/x reported an error", "module_error"},
                      FailureCase{"silence", "", 4, "module 9 on /dev/x did not answer within 60 ms", "no_reply"},
                      FailureCase{"garbage", "xyz", 1, "module 9 on /dev/x sent a reply korvane could not read",
                                  "bad_reply"},
                      // "OK" ends the wait before the data block is there.
                      FailureCase{"ack_without_data", "OK", 1, "module 9 on /dev/x sent a reply korvane could not read",
                                  "bad_reply"}),
    [](const auto& info) { return info.param.name; });

// The responder is never asked here, since the opener refuses first; Silent() merely fills the
// parameter.
TEST(OpenFailure, PortThatCannotBeOpenedExitsTwoWithTheReasonAndSendsNothing) {
  const ToolRun run = RunTool({"din", "--device", "/dev/ttyUSB0", "--address", "1", "--channel", "0"}, Silent(),
                              {.open_failure = "device is busy"});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.err, "korvane: cannot open /dev/ttyUSB0: device is busy\n");
  EXPECT_EQ(run.out, "");
  // No line was opened, so a frame in the log would mean the tool went on after the failure.
  EXPECT_TRUE(run.log->frames.empty());
}

// docs/cli.md: with --json a JSON object is printed also when the call fails,
// the port not opening included.
TEST(OpenFailure, JsonStillPrintsAnObjectWithTheStatusAndTheReason) {
  // The common end of every expected object. It begins in the middle, so each row supplies the
  // opening brace and its own leading fields, up to and including the comma.
  const std::string busy =
      R"("status":-2,"status_name":"port_not_open","message":"cannot open /dev/x: device is busy"})";
  // The leading fields show how much of the request is repeated on failure: channel commands give
  // address and channel, send gives its frame, scan just its name. For the list "3,4" the array
  // ends after channel 3, since a port that did not open fails the whole command.
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"ain", "--address", "1", "--channel", "3"}, R"({"command":"ain","address":1,"channel":3,)" + busy},
      {{"ain", "--address", "1", "--channel", "3,4"}, R"([{"command":"ain","address":1,"channel":3,)" + busy + "]"},
      {{"din4", "--address", "-1"}, R"({"command":"din4","address":-1,)" + busy},
      {{"send", "#1A3$"}, R"({"command":"send","frame":"#1A3$",)" + busy},
      {{"scan", "--to", "3"}, R"({"command":"scan",)" + busy},
      {{"watch", "--address", "1", "--ain", "0"}, R"({"command":"watch","address":1,)" + busy},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    // Goes in behind the command, which leaves the frame of send as the last word.
    words.insert(words.begin() + 1, {"--device", "/dev/x", "--json"});
    const ToolRun run = RunTool(words, Silent(), {.open_failure = "device is busy"});
    EXPECT_EQ(run.code, 2) << c.words[0];
    EXPECT_EQ(run.out, c.out + "\n");
    // Unlike stdout, stderr keeps its plain sentence when --json is given.
    EXPECT_EQ(run.err, "korvane: cannot open /dev/x: device is busy\n");
  }
}

// Uses --port instead of --device so that the number itself reaches the opener, which notes number
// and baud in the log.
TEST(Success, PortNumberAndBaudReachTheOpener) {
  ToolRun run = RunTool({"din", "--port", "3", "--address", "1", "--channel", "0"}, Always(Stx("1")));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.log->number, 3);
  // No --baud was given, so this is the tool's default.
  EXPECT_EQ(run.log->baud, 9600);
  // The assignment replaces the log too, so the checks below see the second run's values and
  // nothing left over from the first.
  run = RunTool({"din", "--port", "2", "--baud", "19200", "--address", "1", "--channel", "0"}, Always(Stx("1")));
  EXPECT_EQ(run.log->number, 2);
  EXPECT_EQ(run.log->baud, 19200);
}

// Compares whole objects, which fixes the order of the keys as well as their values. Scripts may
// look for the older keys "bits" and "state", so both are expected beside "value".
TEST(Success, JsonOfEachKindOfReading) {
  struct Case {
    std::vector<std::string> words;
    std::string reply;
    std::string json;
  };
  // Readings come out as plain JSON numbers: the reply's "0512" turns into 512, without its
  // leading zero.
  const std::vector<Case> cases = {
      {{"ain", "--address", "1", "--channel", "3"},
       Stx("0512") + "OK",
       R"({"command":"ain","address":1,"channel":3,"value":512,"status":0,"status_name":"ok"})"},
      {{"ain8", "--address", "1"},
       Stx("00010002000300040005000600070008") + "OK",
       R"({"command":"ain8","address":1,"values":[1,2,3,4,5,6,7,8],"status":0,"status_name":"ok"})"},
      {{"aout", "--address", "2", "--channel", "0", "--value", "47"},
       "OK",
       R"({"command":"aout","address":2,"channel":0,"value":47,"status":0,"status_name":"ok"})"},
      {{"din16", "--address", "1"},
       Stx("65535"),
       R"({"command":"din16","address":1,"value":65535,"bits":65535,"status":0,"status_name":"ok"})"},
      // A reading is "value" in every command, as in watch's; the older key stays beside it.
      {{"din", "--address", "1", "--channel", "2"},
       Stx("1"),
       R"({"command":"din","address":1,"channel":2,"value":1,"state":1,"status":0,"status_name":"ok"})"},
      {{"dinx", "--address", "1", "--channel", "0"},
       Stx("0"),
       R"({"command":"dinx","address":1,"channel":0,"value":0,"state":0,"status":0,"status_name":"ok"})"},
      {{"dout", "--address", "1", "--channel", "18", "--state", "1"},
       "OK",
       R"({"command":"dout","address":1,"channel":18,"value":1,"state":1,"status":0,"status_name":"ok"})"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    // Appended at the end here, whereas other tests insert the device behind the command; the
    // options are accepted in either place.
    words.insert(words.end(), {"--device", "/dev/x", "--json"});
    const ToolRun run = RunTool(words, Always(c.reply));
    EXPECT_EQ(run.code, 0) << c.words[0] << ": " << run.err;
    EXPECT_EQ(run.out, c.json + "\n") << c.words[0];
  }
}

// An analog input in units: the counts times --scale plus --offset, rounded
// to --precision, with the counts beside it; watch the same.
TEST(Success, AnAnalogInputInUnitsWithItsCountsBesideIt) {
  // With these options 1536 counts become 1536 * 0.025 - 50 = 38.4 - 50 = -11.6, shown with one
  // decimal.
  const std::vector<std::string> units = {"--scale", "0.025", "--offset", "-50", "--unit", "°C", "--precision", "1"};
  struct Case {
    std::vector<std::string> words;
    // A fragment is enough because watch prints elapsed times that differ from run to run.
    std::string out;  // what the output holds
  };
  const std::vector<Case> cases = {
      {{"ain", "--address", "1", "--channel", "3"}, "module 1 analog input 3: -11.6 °C (1536 counts)\n"},
      {{"ain", "--address", "1", "--channel", "3", "--json"},
       R"({"command":"ain","address":1,"channel":3,"value":-11.6,"raw":1536,"unit":"°C","status":0,)"},
      {{"watch", "--address", "1", "--ain", "3", "--din", "0", "--count", "1", "--json"},
       R"("channel":3,"status":0,"status_name":"ok","value":-11.6,"raw":1536,"unit":"°C"})"},
      {{"watch", "--address", "1", "--ain", "3", "--count", "1"}, "ain3=-11.6"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--device", "/dev/x"});
    words.insert(words.end(), units.begin(), units.end());
    // One responder serves both kinds of read: a frame with an 'A' gets the four-digit analog
    // reply, while the digital read that the watch row adds through --din 0 gets a single digit.
    const ToolRun run = RunTool(words, [](std::string_view frame) {
      return frame.find('A') != std::string_view::npos ? Stx("1536") + "OK" : Stx("1");
    });
    EXPECT_EQ(run.code, 0) << c.words[0] << ": " << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
  // A scale that cannot convert is a usage error, before the port is opened.
  for (const std::string command : {"ain", "watch"}) {
    // The two commands name their channels differently, --channel for ain and --ain for watch, so
    // the option is chosen along with the command.
    const ToolRun run = RunTool({command, "--device", "/dev/x", "--address", "1",
                                 command == "ain" ? "--channel" : "--ain", "3", "--scale", "0"},
                                Always(Stx("1536") + "OK"));
    EXPECT_EQ(run.code, 64) << command;
    EXPECT_NE(run.err.find("korvane " + command + ": scale must be a finite number other than 0"), std::string::npos)
        << run.err;
    // A scale of 0 would turn every count into the offset, so it is refused while the arguments
    // are read and no exchange takes place.
    EXPECT_TRUE(run.log->frames.empty()) << command;
  }
}

// ---------------------------------------------------------------- trace

TEST(Trace, LogsTheOpenTheFrameAndEachReplyChunkWithTimestampsOnStderr) {
  // The reply's tail is built with an explicit length of 3, because constructing a string from the
  // literal alone would stop at the NUL. That byte has to reach the trace and must not disturb the
  // reading, which stays 512.
  const ToolRun run = RunTool({"ain", "--device", "/dev/x", "--address", "1", "--channel", "3", "--trace"},
                              Always(Stx("0512") + std::string("OK\0", 3)));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "module 1 analog input 3: 512\n");
  // The trace is expected in the order of events: open, frame sent, reply received. Each getline
  // takes one of those lines.
  std::istringstream lines(run.err);
  std::string opened;
  std::string sent;
  std::string received;
  std::getline(lines, opened);
  std::getline(lines, sent);
  std::getline(lines, received);
  // Times vary, so the patterns accept any digits before "us" and hold the rest of the line fixed.
  // regex_match has to cover the whole line, so extra text fails it.
  EXPECT_TRUE(std::regex_match(opened, std::regex(R"(\[\d+ us\] opened /dev/x at 9600 baud)"))) << opened;
  EXPECT_TRUE(std::regex_match(sent, std::regex(R"(\[\d+ us\] -> #1A3\$)"))) << sent;
  // The reply arrives in one piece, so it makes one trace line. Control bytes are shown as \x02
  // and \x03, and the NUL as \0.
  EXPECT_TRUE(std::regex_match(received, std::regex(R"(\[\d+ us\] <- \\x020512\\x03OK\\0)"))) << received;
}

// ---------------------------------------------------------------- usage

struct UsageCase {
  std::string name;
  // The full command line without the program name; nothing is added to it, so a row that should
  // get past the port check names a port itself.
  std::vector<std::string> words;
  std::string message;  // the first line on stderr
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Checks the message, the exit code 64 and the pointer to --help that follows the message.
TEST_P(Usage, ExitsSixtyFourWithoutTouchingThePort) {
  const UsageCase& c = GetParam();
  const ToolRun run = RunTool(c.words, Always("OK"));
  EXPECT_EQ(run.code, 64);
  EXPECT_EQ(run.out, "");
  // Cuts stderr at its first newline, so the table need not repeat the help hint checked on the
  // next line.
  EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
  EXPECT_NE(run.err.find("--help' for more information."), std::string::npos);
  // Stricter than an empty frame list: the port must not even be opened, as opening a serial
  // device can already affect what is attached to it.
  EXPECT_EQ(run.log->opens, 0);
}

// Limits follow from the frame and number formats. Output channels end at 115, since 115 - 16 = 99
// is the last value that fits two digits. 2147483600 is below 2^31, but floats of that size lie
// 128 apart and the nearest one is 2147483648, which no longer fits in 32 signed bits.
// Misspellings bring a suggestion when a name is close, two names when both fit ("--di"), and none
// when nothing is alike ("-q").
INSTANTIATE_TEST_SUITE_P(
    Errors, Usage,
    ::testing::Values(
        UsageCase{"no_command", {}, "korvane: missing command"},
        UsageCase{"unknown_command", {"frobnicate"}, "korvane: no command 'frobnicate'"},
        UsageCase{"help_unknown", {"help", "frobnicate"}, "korvane help: no command 'frobnicate'"},
        UsageCase{"help_two_commands", {"help", "ain", "din"}, "korvane help: takes one command name"},
        UsageCase{"missing_address", {"ain", "--port", "1", "--channel", "3"}, "korvane ain: missing --address A"},
        UsageCase{"no_port_or_device",
                  {"din", "--address", "1", "--channel", "3"},
                  "korvane din: give either --port N or --device PATH"},
        UsageCase{"both_port_and_device",
                  {"din", "--port", "1", "--device", "/dev/x", "--address", "1", "--channel", "0"},
                  "korvane din: give either --port N or --device PATH"},
        UsageCase{"not_a_number",
                  {"ain", "--port", "1", "--address", "one", "--channel", "3"},
                  "korvane ain: --address wants a whole number, not 'one'"},
        UsageCase{"trailing_junk",
                  {"ain", "--port", "1", "--address", "1x", "--channel", "3"},
                  "korvane ain: --address wants a whole number, not '1x'"},
        UsageCase{"address_out_of_range",
                  {"ain", "--port", "1", "--address", "2147483648", "--channel", "3"},
                  "korvane ain: --address must be between -2147483648 and 2147483647, not 2147483648"},
        UsageCase{"negative_channel",
                  {"ain", "--port", "1", "--address", "1", "--channel", "-1"},
                  "korvane ain: --channel must be between 0 and 2147483647, not -1"},
        UsageCase{"state_two",
                  {"dout", "--port", "1", "--address", "1", "--channel", "1", "--state", "2"},
                  "korvane dout: --state must be between 0 and 1, not 2"},
        // One digit carries an analog output's channel: 12 would set output 1.
        UsageCase{"aout_channel_ten",
                  {"aout", "--port", "1", "--address", "2", "--channel", "10", "--value", "5"},
                  "korvane aout: --channel must be between 0 and 9, not 10"},
        UsageCase{"aout_channel_negative",
                  {"aout", "--port", "1", "--address", "2", "--channel", "-1", "--value", "5"},
                  "korvane aout: --channel must be between 0 and 9, not -1"},
        // A value that would go out clamped is not what was asked for.
        UsageCase{"aout_value_beyond_32_bits",
                  {"aout", "--port", "1", "--address", "2", "--channel", "0", "--value", "1e12"},
                  "korvane aout: analog output value 1000000000000 does not fit in 32 bits after rounding "
                  "(-2147483648 to 2147483647); nothing was sent"},
        UsageCase{"aout_value_whose_float_is_2_31",
                  {"aout", "--port", "1", "--address", "2", "--channel", "0", "--value", "2147483600"},
                  "korvane aout: analog output value 2147483600 does not fit in 32 bits after rounding "
                  "(-2147483648 to 2147483647); nothing was sent"},
        UsageCase{"aout_value_beyond_float",
                  {"aout", "--port", "1", "--address", "2", "--channel", "0", "--value", "-1e39", "--json"},
                  "korvane aout: analog output value -1e+39 does not fit in 32 bits after rounding "
                  "(-2147483648 to 2147483647); nothing was sent"},
        UsageCase{"dout_negative_channel",
                  {"dout", "--port", "1", "--address", "1", "--channel", "-3", "--state", "1"},
                  "korvane dout: --channel must be between 0 and 115, not -3"},
        // Channel 116 less 16 is three digits: #1C1001$.
        UsageCase{"dout_channel_116",
                  {"dout", "--port", "1", "--address", "1", "--channel", "116", "--state", "1"},
                  "korvane dout: --channel must be between 0 and 115, not 116"},
        UsageCase{"dout_state_negative",
                  {"dout", "--port", "1", "--address", "1", "--channel", "1", "--state", "-1"},
                  "korvane dout: --state must be between 0 and 1, not -1"},
        UsageCase{"misspelt_command", {"versoin"}, "korvane: no command 'versoin' (did you mean 'version'?)"},
        UsageCase{"misspelt_channel_command",
                  {"aint", "--port", "1"},
                  "korvane: no command 'aint' (did you mean 'ain'?)"},
        UsageCase{"misspelt_tool_option", {"--verison"}, "korvane: no option '--verison' (did you mean '--version'?)"},
        UsageCase{"misspelt_help_topic", {"help", "sacn"}, "korvane help: no command 'sacn' (did you mean 'scan'?)"},
        UsageCase{"misspelt_option",
                  {"ain", "--port", "1", "--adress", "1", "--channel", "3"},
                  "korvane ain: unknown option '--adress' (did you mean '--address'?)"},
        // A name cut short is refused, never taken for the option it begins.
        UsageCase{"prefix_of_option",
                  {"ain", "--port", "1", "--addr", "1", "--channel", "3"},
                  "korvane ain: unknown option '--addr' (did you mean '--address'?)"},
        UsageCase{"prefix_with_value",
                  {"ain", "--port", "1", "--address", "1", "--chan=3"},
                  "korvane ain: unknown option '--chan' (did you mean '--channel'?)"},
        UsageCase{"prefix_of_two",
                  {"watch", "--port", "1", "--address", "1", "--di", "0"},
                  "korvane watch: unknown option '--di' (did you mean '--din' or '--dinx'?)"},
        UsageCase{"short_option",
                  {"ain", "--port", "1", "-a", "1", "--channel", "3"},
                  "korvane ain: unknown option '-a' (did you mean '--address'?)"},
        UsageCase{"short_option_unlike_any", {"ain", "--port", "1", "-q"}, "korvane ain: unknown option '-q'"},
        UsageCase{"prefix_of_command", {"wat", "--port", "1"}, "korvane: no command 'wat' (did you mean 'watch'?)"},
        UsageCase{"send_without_frame", {"send", "--port", "1"}, "korvane send: missing FRAME"},
        UsageCase{"send_two_frames",
                  {"send", "--port", "1", "#1A3$", "#1A4$"},
                  "korvane send: unexpected argument '#1A4$'"},
        UsageCase{"send_control_byte",
                  {"send", "--port", "1", "#1A3$\r"},
                  "korvane send: FRAME must be printable ASCII; byte \\x0D is not (nothing was sent)"},
        UsageCase{"send_non_ascii",
                  {"send", "--port", "1", "#1A\xc3\xa9$"},
                  "korvane send: FRAME must be printable ASCII; byte \\xC3 is not (nothing was sent)"},
        UsageCase{"retries_negative",
                  {"din4", "--port", "1", "--address", "1", "--retries", "-1"},
                  "korvane din4: --retries must be between 0 and 100, not -1"},
        UsageCase{"value_not_finite",
                  {"aout", "--port", "1", "--address", "1", "--channel", "0", "--value", "nan"},
                  "korvane aout: --value wants a number, not 'nan'"},
        UsageCase{"unknown_option",
                  {"ain", "--port", "1", "--address", "1", "--channel", "3", "--colour"},
                  "korvane ain: unknown option '--colour'"},
        UsageCase{"option_of_another_command",
                  {"ain8", "--port", "1", "--address", "1", "--channel", "3"},
                  "korvane ain8: unknown option '--channel'"},
        UsageCase{"value_missing_at_end",
                  {"ain", "--port", "1", "--channel", "3", "--address"},
                  "korvane ain: --address wants a value (A)"},
        UsageCase{"flag_with_value",
                  {"ain", "--port", "1", "--address", "1", "--channel", "3", "--json=yes"},
                  "korvane ain: --json takes no value"},
        UsageCase{"given_twice",
                  {"ain", "--port", "1", "--address", "1", "--address", "2", "--channel", "3"},
                  "korvane ain: --address given twice"},
        UsageCase{"bare_word", {"ain", "--port", "1", "1", "3"}, "korvane ain: unexpected argument '1'"},
        UsageCase{"zero_timeout",
                  {"ain", "--port", "1", "--address", "1", "--channel", "3", "--timeout", "0"},
                  "korvane ain: --timeout must be between 1 and 600000, not 0"},
        UsageCase{"scan_backwards",
                  {"scan", "--port", "1", "--from", "9", "--to", "3"},
                  "korvane scan: --from 9 is above --to 3"},
        UsageCase{"watch_nothing",
                  {"watch", "--port", "1", "--address", "1"},
                  "korvane watch: name the channels to watch with --ain, --din or --dinx"},
        UsageCase{"watch_bad_list",
                  {"watch", "--port", "1", "--address", "1", "--ain", "0,x"},
                  "korvane watch: --ain wants a whole number, not 'x'"},
        UsageCase{"watch_backwards_range",
                  {"watch", "--port", "1", "--address", "1", "--ain", "3-1"},
                  "korvane watch: --ain: range 3-1 runs backwards"}),
    [](const auto& info) { return info.param.name; });

// The list keeps the order in which it was typed: "4-6" is expanded in place to 4, 5, 6, and the 2
// behind it stays last instead of being sorted forward.
TEST(Args, ChannelListsTakeSinglesAndRangesInOrder) {
  // The last two arguments are the lowest and highest channel accepted, both inclusive, and apply
  // to every number in the list.
  const auto list = cli::ParseChannelList("--ain", "0,1,4-6,2", 0, 99);
  ASSERT_TRUE(list) << list.reason();
  EXPECT_EQ(*list, (std::vector<std::int32_t>{0, 1, 4, 5, 6, 2}));
  EXPECT_TRUE(list.reason().empty());
  const auto single = cli::ParseChannelList("--ain", "7", 0, 99);
  ASSERT_TRUE(single) << single.reason();
  EXPECT_EQ(*single, (std::vector<std::int32_t>{7}));
}

// The parser returns what it refuses as a reason; the gateway's configuration
// reader relies on it not throwing.
TEST(Args, RefusalsComeBackAsReasons) {
  // An empty list and a trailing comma give the same reason, because both leave an empty item
  // where a number is wanted. The bounds are quoted from the call, here 0 and 99.
  const struct {
    std::string_view text;
    std::string_view reason;
  } lists[] = {
      {"", "--ain wants a whole number, not ''"},
      {"1,", "--ain wants a whole number, not ''"},
      {"100", "--ain must be between 0 and 99, not 100"},
      {"5-2", "--ain: range 5-2 runs backwards"},
  };
  for (const auto& c : lists) {
    const auto parsed = cli::ParseChannelList("--ain", c.text, 0, 99);
    EXPECT_FALSE(parsed) << c.text;
    // The reason is compared in full, since callers show it to the user as it is.
    EXPECT_EQ(parsed.reason(), c.reason) << c.text;
  }
  // The name is put into the reason as given. "interval" has no dashes here, so the same function
  // can describe a configuration key as well as an option.
  const auto integer = cli::ParseInteger("interval", "12x", 0, 10);
  EXPECT_FALSE(integer);
  EXPECT_EQ(integer.reason(), "interval wants a whole number, not '12x'");

  // The N is the placeholder that appears in "missing --count N", and 1 and 9 are the inclusive
  // bounds quoted when a value is refused.
  const cli::Option count{"count", "N", "", cli::ValueKind::Integer, 1, 9};
  // The use points at the option instead of copying it, so count has to outlive uses. The true
  // makes the option required, which is what the run without words relies on.
  const std::vector<cli::OptionUse> uses = {{&count, true}};
  const std::vector<std::string> bad = {"--count", "0"};
  const auto refused = cli::ParseArgs("watch", uses, bad);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.reason(), "korvane watch: --count must be between 1 and 9, not 0");
  const auto missing = cli::ParseArgs("watch", uses, {});
  EXPECT_EQ(missing.reason(), "korvane watch: missing --count N");
  // One word with '=' has to give the same result as the name and the value in two words.
  const std::vector<std::string> good = {"--count=3"};
  const auto parsed = cli::ParseArgs("watch", uses, good);
  ASSERT_TRUE(parsed) << parsed.reason();
  EXPECT_EQ(parsed->Int("count"), 3);
}

// The reader the simulator uses directly: order kept, letters, repeats.
TEST(Args, ReadOptionsKeepsTheOrderAndTakesLettersAndRepeats) {
  // The trailing 'm' is the one-letter form, so -m and --module are one option. The range includes
  // negative numbers, which makes "-m-2" a value to read and not two options.
  const cli::Option module{"module", "ADDR", "", cli::ValueKind::Integer, -9, 9, 'm'};
  // A flag without a value and without a letter, which is why "-s" is refused below with a hint at
  // the long name.
  const cli::Option silent{"silent", "", ""};
  const cli::Option baud{"baud", "N", "", cli::ValueKind::Integer, 0, 100, 'b'};
  // The last true in the first two entries permits repeats. The entry for baud leaves it out, so a
  // second --baud is refused.
  const std::vector<cli::OptionUse> uses = {{&module, false, {}, true}, {&silent, false, {}, true}, {&baud}};
  // The results point back at the options (g.option->name), so the options above have to stay
  // alive for as long as a result is read.
  const auto read = [&](std::vector<std::string> words) { return cli::ReadOptions("korvane-sim", uses, words, false); };

  // Mixes the spellings on purpose: letter and value apart, letter and value joined, long name
  // with '='. "-m-2" has to come out as module -2.
  const auto given = read({"-m", "1", "--silent", "-m-2", "--module=3", "--silent", "-b", "7"});
  ASSERT_TRUE(given) << given.reason();
  std::vector<std::string> seen;
  // Name and value are joined into one string so that order, repeats and values are compared at
  // once. A flag has no value and shows as "silent=".
  for (const cli::Given& g : *given) seen.push_back(std::string(g.option->name) + "=" + g.value);
  EXPECT_EQ(seen, (std::vector<std::string>{"module=1", "silent=", "module=-2", "module=3", "silent=", "baud=7"}));

  // The first row gives baud once by letter and once by name, and still counts as twice. This
  // reader is called directly and refuses a bare word and "--" alike, while the tool's send
  // command accepts "--" before its frame.
  const struct {
    std::vector<std::string> words;
    std::string_view reason;
  } refused[] = {
      {{"-b", "1", "--baud", "2"}, "korvane-sim: --baud given twice"},
      {{"-m", "10"}, "korvane-sim: --module must be between -9 and 9, not 10"},
      {{"-b"}, "korvane-sim: --baud wants a value (N)"},
      {{"--modul", "1"}, "korvane-sim: unknown option '--modul' (did you mean '--module'?)"},
      {{"--modle", "1"}, "korvane-sim: unknown option '--modle' (did you mean '--module'?)"},
      {{"-s"}, "korvane-sim: unknown option '-s' (did you mean '--silent'?)"},
      {{"--silent=1"}, "korvane-sim: --silent takes no value"},
      {{"1"}, "korvane-sim: unexpected argument '1'"},
      {{"--"}, "korvane-sim: unexpected argument '--'"},
  };
  for (const auto& c : refused) {
    const auto parsed = read(c.words);
    EXPECT_FALSE(parsed) << c.words[0];
    EXPECT_EQ(parsed.reason(), c.reason);
  }
}

// ---------------------------------------------------------------- channel lists and retries

// Analog input C of module 1 reads 100 + C; channel 6 is silent.
Responder AnalogModule() {
  // Written for a one-digit address: it takes the channel from the fixed offset 3, behind "#1A".
  return [](std::string_view frame) -> std::string {
    if (frame == "#1A6$") return "";
    // Drops "#1A" in front and "$" at the end. "#1A7$" has five characters, so 5 - 4 = 1 character
    // is taken, the "7".
    const int channel = std::stoi(std::string(frame.substr(3, frame.size() - 4)));
    // Adding 10000 and cutting the first digit pads to four places: channel 7 gives 10107, which
    // becomes "0107" and is read as 107.
    return Stx(std::to_string(10100 + channel).substr(1)) + "OK";
  };
}

// "0-2,7" becomes four separate exchanges instead of one ain8, so each channel has its own frame
// in the log and its own line on stdout.
TEST(ChannelList, OneExchangeAndOneLineEachInTheOrderGiven) {
  const ToolRun run = RunTool({"ain", "--device", "/dev/x", "--address", "1", "--channel", "0-2,7"}, AnalogModule());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.log->frames, (std::vector<std::string>{"#1A0$", "#1A1$", "#1A2$", "#1A7$"}));
  EXPECT_EQ(run.out,
            "module 1 analog input 0: 100\nmodule 1 analog input 1: 101\nmodule 1 analog input 2: 102\n"
            "module 1 analog input 7: 107\n");
}

TEST(ChannelList, JsonIsAnArrayWithOneElementPerChannelAndTheFirstFailureSetsTheExit) {
  const ToolRun run = RunTool(
      {"ain", "--device", "/dev/x", "--address", "1", "--channel", "5,6", "--timeout", "20", "--json"}, AnalogModule());
  // Channel 5 succeeded and channel 6 stayed silent; one failure is enough to make the exit code
  // 4, while the good reading is still printed.
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.out, R"([{"command":"ain","address":1,"channel":5,"value":105,"status":0,"status_name":"ok"},)"
                     R"({"command":"ain","address":1,"channel":6,"status":-4,"status_name":"no_reply",)"
                     R"("message":"module 1 on /dev/x did not answer within 20 ms"}])"
                     "\n");
  // A single channel stays one object, as before lists existed.
  const ToolRun one =
      RunTool({"din", "--device", "/dev/x", "--address", "1", "--channel", "3", "--json"}, Always(Stx("1")));
  // No brackets around the object, so scripts that read a single channel need not unpack an array.
  EXPECT_EQ(one.out, R"({"command":"din","address":1,"channel":3,"value":1,"state":1,"status":0,"status_name":"ok"})"
                     "\n");
}

// Silent for the first `silent` frames, then answers every frame with `reply`.
Responder AnswersAfter(int silent, std::string reply) {
  // The count is held through a shared pointer because the responder may be copied on its way to
  // the line; copies then advance the same count. It also lets the lambda change the number
  // without being mutable.
  auto frames = std::make_shared<int>(0);
  // The count is compared before it is raised. With silent = 1 the first frame sees 0 and gets
  // nothing, the second sees 1 and gets the reply.
  return [frames, silent, reply](std::string_view) { return (*frames)++ < silent ? std::string() : reply; };
}

// --retries counts the extra attempts, not the total: with 2 retries and a silent module there are
// 3 frames and the message says "(3 tries)". A single try adds no note, and JSON carries the count
// in "tries".
TEST(Retries, AskAgainAndSayHowManyTriesItTook) {
  const struct {
    std::string name;
    std::vector<std::string> words;
    // How many frames go unanswered first; 9 is more than the three tries of that row, so the
    // module is silent to the end.
    int silent;
    int code;
    std::size_t frames;
    std::string out;
    std::string err;
  } cases[] = {
      {"second_try",
       {"din4", "--retries", "3"},
       1,
       0,
       2,
       "module 1 digital inputs 0-3: 5 (binary 0101) (2 tries)\n",
       ""},
      {"first_try", {"din4", "--retries", "3"}, 0, 0, 1, "module 1 digital inputs 0-3: 5 (binary 0101)\n", ""},
      {"all_tries_fail",
       {"din4", "--retries", "2"},
       9,
       4,
       3,
       "",
       "korvane: module 1 on /dev/x did not answer within 20 ms (3 tries)\n"},
      {"no_retries_by_default", {"din4"}, 1, 4, 1, "", "korvane: module 1 on /dev/x did not answer within 20 ms\n"},
      {"json_counts_tries",
       {"din4", "--retries", "1", "--json"},
       1,
       0,
       2,
       R"({"command":"din4","address":1,"value":5,"bits":5,"status":0,"status_name":"ok","tries":2})"
       "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = c.words;
    // The short timeout bounds the silent tries and is the 20 ms quoted in the expected messages.
    words.insert(words.begin() + 1, {"--device", "/dev/x", "--address", "1", "--timeout", "20"});
    const ToolRun run = RunTool(words, AnswersAfter(c.silent, Stx("5")));
    EXPECT_EQ(run.code, c.code) << c.name;
    // The log shows the exchanges that really took place, independent of the number the tool
    // claims.
    EXPECT_EQ(run.log->frames.size(), c.frames) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

// Silence can mean a lost frame, so asking again makes sense; "ER" shows that the module heard the
// frame. With five retries allowed there must still be one frame and exit code 3.
TEST(Retries, AnErrorFromTheModuleIsAnAnswerAndIsNotAskedAgain) {
  const ToolRun run =
      RunTool({"dout", "--device", "/dev/x", "--address", "1", "--channel", "2", "--state", "1", "--retries", "5"},
              Always("ER"));
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.log->frames, std::vector<std::string>{"#1S021$"});
}

// ---------------------------------------------------------------- send

TEST(Send, SendsTheFrameAsTypedAndShowsTheReplyEscapedWithItsStatus) {
  // The frame is passed on without a check of its meaning: "hello" is sent as readily as "#1A3$".
  // A backslash in the reply is doubled on output, so x\y is shown as x\\y and cannot be mistaken
  // for the start of an escape such as \x02.
  const struct {
    std::string name;
    std::string frame;
    std::string reply;
    int code;
    std::string out;
  } cases[] = {
      {"analog_read", "#1A3$", Stx("0512") + "OK", 0, "sent   #1A3$\nreply  \\x020512\\x03OK\nstatus 0 (ok)\n"},
      {"output_waits_for_ok", "#2D00047$", "OK", 0, "sent   #2D00047$\nreply  OK\nstatus 0 (ok)\n"},
      {"digital_read", "#7E2$", Stx("1"), 0, "sent   #7E2$\nreply  \\x021\\x03\nstatus 0 (ok)\n"},
      {"module_error", "#1A99$", "ER", 3, "sent   #1A99$\nreply  ER\nstatus -3 (module_error)\n"},
      {"unreadable", "#1A3$", "x\\y", 1, "sent   #1A3$\nreply  x\\\\y\nstatus -1 (bad_reply)\n"},
      {"anything_printable", "hello", Stx("1"), 0, "sent   hello\nreply  \\x021\\x03\nstatus 0 (ok)\n"},
  };
  for (const auto& c : cases) {
    // The frame is the last word and takes no option name.
    const ToolRun run = RunTool({"send", "--device", "/dev/x", "--timeout", "50", c.frame}, Always(c.reply));
    EXPECT_EQ(run.code, c.code) << c.name << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.log->frames, std::vector<std::string>{c.frame}) << c.name;
  }
}

TEST(Send, JsonSilenceAndAFrameAfterTheEndOfOptions) {
  const ToolRun json = RunTool({"send", "--device", "/dev/x", "--json", "#1A3$"}, Always(Stx("0512") + "OK"));
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"command":"send","device":"/dev/x","frame":"#1A3$","reply":"\u00020512\u0003OK",)"
                      R"("reply_escaped":"\\x020512\\x03OK","status":0,"status_name":"ok"})"
                      "\n");
  // "-1A3$" looks like an option, so "--" has to come before it to end the options; the frame then
  // goes out unchanged, dash included.
  const ToolRun silent = RunTool({"send", "--device", "/dev/x", "--timeout", "30", "--", "-1A3$"}, Silent());
  EXPECT_EQ(silent.code, 4);
  EXPECT_EQ(silent.log->frames, std::vector<std::string>{"-1A3$"});
  EXPECT_EQ(silent.err, "korvane: no reply on /dev/x within 30 ms\n");
}

// ---------------------------------------------------------------- help and version

TEST(Help, EveryWayOfAskingForACommandsHelpPrintsTheSameText) {
  // Asks in two ways and wants identical text, so help cannot differ between them.
  for (const std::string command :
       {"ain", "ain8", "aout", "din", "dinx", "din4", "din16", "dout", "send", "ports", "scan", "watch"}) {
    const ToolRun viaHelp = RunTool({"help", command}, Silent());
    // Required options are missing here on purpose: --help has to win over the check that would
    // otherwise report them, and over opening the port that is named.
    const ToolRun viaFlag = RunTool({command, "--port", "1", "--help"}, Silent());
    EXPECT_EQ(viaHelp.code, 0);
    EXPECT_EQ(viaFlag.code, 0);
    EXPECT_EQ(viaHelp.out, viaFlag.out);
    // rfind with position 0 tests for a prefix. The space behind the command matters: without it,
    // the text for ain8 would pass as that of ain.
    EXPECT_EQ(viaHelp.out.rfind("Usage: korvane " + command + " ", 0), 0u) << viaHelp.out;
    EXPECT_NE(viaHelp.out.find("Exit status:"), std::string::npos);
    EXPECT_NE(viaHelp.out.find("Examples:\n  korvane " + command), std::string::npos);
    EXPECT_EQ(viaFlag.log->opens, 0);
  }
}

// The exit statuses a command's help lists: "  64  usage error" -> 64.
std::vector<int> ListedExitCodes(const std::string& help) {
  std::vector<int> codes;
  // Without the heading the function returns an empty list, which makes the caller's comparison
  // fail instead of throwing here.
  const std::size_t start = help.find("Exit status:\n");
  if (start == std::string::npos) return codes;
  // 13 is the length of "Exit status:\n", so reading starts at the first row below the heading.
  std::istringstream lines(help.substr(start + 13));
  // Accepts a row of two spaces, a number, at least one space and some text. Lines of another
  // shape, such as a wrapped description, are passed over.
  const std::regex row(R"(  (\d+) +\S.*)");
  // The section ends at the first blank line or at the end of the text, so numbers in later
  // sections are not picked up.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    std::smatch match;
    if (std::regex_match(line, match, row)) codes.push_back(std::stoi(match[1]));
  }
  return codes;
}

TEST(Help, EachCommandListsOnlyTheExitStatusesItCanEndWith) {
  // Shared by the commands that perform a single kind of exchange and report its outcome as their
  // exit code.
  const std::vector<int> exchange = {0, 1, 2, 3, 4, 5, 64, 73};
  // The differences follow from behaviour. scan has neither 1 nor 3, as a module that answers with
  // an error counts as found, but it has 4 for an empty bus. watch shows silence in its rows and
  // goes on, so it has no 4. Both of these can be stopped, hence 130.
  const struct {
    std::string command;
    std::vector<int> codes;
  } cases[] = {
      {"ain", exchange},
      {"aout", exchange},
      {"dout", exchange},
      {"send", exchange},
      {"ports", {0, 64, 73}},
      {"scan", {0, 2, 4, 5, 64, 73, 130}},
      {"watch", {0, 2, 64, 73, 130}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListedExitCodes(RunTool({"help", c.command}, Silent()).out), c.codes) << c.command;
  }
  // The tool's own help lists them all.
  const std::vector<int> all = ListedExitCodes(RunTool({"--help"}, Silent()).out);
  // Tests for membership only, so the tool's own list may hold further codes. 78 is required here
  // although none of the commands above lists it.
  for (const int code : {0, 1, 2, 3, 4, 5, 64, 73, 78, 130}) {
    EXPECT_NE(std::find(all.begin(), all.end(), code), all.end()) << code;
  }
}

TEST(Help, HelpHasAHelpOfItsOwnAndVersionIsAlsoAWord) {
  for (const std::vector<std::string>& words : {Words({"help", "--help"}), Words({"help", "help"})}) {
    const ToolRun run = RunTool(words, Silent());
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out.rfind("Usage: korvane help [COMMAND]\n", 0), 0u) << run.out;
    // Help on help needs no port, so the codes for opening and exchange must be absent.
    EXPECT_EQ(ListedExitCodes(run.out), (std::vector<int>{0, 64}));
  }
  // The version macro is joined to its neighbours as adjacent literals, so the build has to define
  // it as a quoted string.
  EXPECT_EQ(RunTool({"version"}, Silent()).out, "korvane " KORVANE_TEST_VERSION "\n");
}

TEST(Help, ToolHelpListsEveryCommandAndVersionPrintsTheProjectVersion) {
  const ToolRun help = RunTool({"--help"}, Silent());
  EXPECT_EQ(help.code, 0);
  // The trailing space tells "ain" from "ain8" and "din" from "dinx", "din4" and "din16".
  for (const std::string command : {"ain ", "ain8 ", "aout ", "din ", "dinx ", "din4 ", "din16 ", "dout ", "send ",
                                    "ports ", "scan ", "watch ", "help "}) {
    EXPECT_NE(help.out.find("\n  " + command), std::string::npos) << command;
  }
  // help without a command has to print exactly what --help prints.
  EXPECT_EQ(RunTool({"help"}, Silent()).out, help.out);
  const ToolRun version = RunTool({"--version"}, Silent());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "korvane " KORVANE_TEST_VERSION "\n");
}

// ---------------------------------------------------------------- scan

// Modules at 1 and 2 answer a digital input read; 7 answers "ER".
std::string SmallBus(std::string_view frame) {
  // The answer depends on the address alone, so the probe's command and channel do not matter
  // here. An empty string leaves the address silent.
  switch (FrameAddress(frame)) {
    case 1:
    case 2:
      return Stx("1");
    case 7:
      return "ER";
    default:
      return "";
  }
}

// "ER" proves that a module is there, so address 7 counts as found and is merely described
// differently.
TEST(Scan, FindsExactlyTheAddressesThatAnswerIncludingErrors) {
  const ToolRun run = RunTool({"scan", "--device", "/dev/x", "--from", "0", "--to", "9", "--timeout", "10"}, SmallBus);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out,
            "module 1 answered\nmodule 2 answered\nmodule 7 answered with an error\n"
            "3 modules found at addresses 0-9\n");
  EXPECT_EQ(run.err, "");  // no progress bar when stderr is not a terminal
  // Every address once, and each hit again to confirm it.
  ASSERT_EQ(run.log->frames.size(), 13u);
  // The first and last frames show that the range is walked upwards and includes both ends. The
  // total of 13 is ten addresses plus one confirmation for each of 1, 2 and 7.
  EXPECT_EQ(run.log->frames.front(), "#0E0$");
  EXPECT_EQ(std::count(run.log->frames.begin(), run.log->frames.end(), "#1E0$"), 2);
  EXPECT_EQ(std::count(run.log->frames.begin(), run.log->frames.end(), "#3E0$"), 1);
  EXPECT_EQ(run.log->frames.back(), "#9E0$");
}

TEST(Scan, JsonListsTheAddressesFound) {
  // "probed" counts addresses, not frames, so it is 7 for 1 to 7 even though hits are asked again.
  // Address 7 is in "found" despite its status of -3.
  const ToolRun run =
      RunTool({"scan", "--device", "/dev/x", "--from", "1", "--to", "7", "--timeout", "10", "--json"}, SmallBus);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(
      run.out,
      R"({"command":"scan","from":1,"to":7,"timeout_ms":10,"complete":true,"probed":7,"found":[1,2,7],"modules":[)"
      R"({"address":1,"status":0,"status_name":"ok","late":false},)"
      R"({"address":2,"status":0,"status_name":"ok","late":false},)"
      R"({"address":7,"status":-3,"status_name":"module_error","late":false}]})"
      "\n");
}

// Finding nothing is reported on both streams: the result on stdout, and the reason for exit code
// 4, with the wait per address, on stderr.
TEST(Scan, NothingAnsweringExitsFourAndSaysSo) {
  const ToolRun run = RunTool({"scan", "--device", "/dev/x", "--from", "3", "--to", "5", "--timeout", "10"}, Silent());
  EXPECT_EQ(run.code, 4);
  EXPECT_EQ(run.out, "no module found at addresses 3-5\n");
  EXPECT_EQ(run.err, "korvane: no module answered at addresses 3-5 within 10 ms each\n");
}

TEST(Scan, DrawsProgressOnAStderrTerminal) {
  // Only stderr is made a terminal, which is enough for the bar; stdout stays plain so that it can
  // be redirected.
  const ToolRun run = RunTool({"scan", "--device", "/dev/x", "--from", "0", "--to", "3", "--timeout", "5"}, SmallBus,
                              {.err_is_tty = true});
  EXPECT_EQ(run.code, 0);
  // Looks for the finished bar, thirty marks and 4/4, since the earlier states drawn with \r
  // remain in the captured text. The 2 found are addresses 1 and 2.
  EXPECT_NE(run.err.find("\rscanning [" + std::string(30, '#') + "] 4/4, 2 found\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find('\r'), std::string::npos);
}

// Modules that answer a probe after `delay_ms`; a reply carries no address,
// so a late one is heard while a later address is probed.
struct TimedModule {
  std::int32_t address;
  std::uint32_t delay_ms;
};

// Describes one bus and what a scan of addresses 3 to 8 should find on it, so the addresses used
// in a row have to lie in that range.
struct ScanCase {
  std::string name;
  std::vector<TimedModule> modules;
  // In ascending address order, because it is compared with the output lines as a sequence.
  std::vector<std::pair<std::int32_t, bool>> found;  // address, answers only late
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanTiming : public ::testing::TestWithParam<ScanCase> {};

// The probe waits 50 ms: a fast module answers at once or within it, a slow
// one after 120 ms (the probe of the next address), a very slow one after
// 220 ms (three or four addresses on); all well within the 500 ms that a
// late module is looked for with.
constexpr std::uint32_t Fast = 0;
constexpr std::uint32_t Prompt = 25;
constexpr std::uint32_t Slow = 120;
// If the probes of 4 to 7 take their full 50 ms, a module at 4 asked at time 0 is heard at 220 ms,
// while address 8 is being probed from 200 to 250 ms. Credited to the address just asked, it would
// be named wrongly.
constexpr std::uint32_t VerySlow = 220;

// Runs the scan twice on the same bus, as text and as JSON, and derives both expectations from the
// one list in the case.
TEST_P(ScanTiming, NamesEveryModuleAtItsOwnAddressAndTheLateOnesAsLate) {
  const ScanCase& c = GetParam();
  const std::vector<TimedModule> modules = c.modules;
  // Gives each reply its delay as a timed chunk. The reply has the same bytes whichever module
  // sent it, so the scan can tell modules apart just by when and to what they answer. An address
  // without a module yields no chunks.
  const TimedResponder bus = [modules](std::string_view frame) {
    for (const TimedModule& m : modules) {
      if (m.address == FrameAddress(frame)) return std::vector<Chunk>{{m.delay_ms, Stx("1")}};
    }
    return std::vector<Chunk>{};
  };
  const ToolRun text = RunTool({"scan", "--device", "/dev/x", "--from", "3", "--to", "8", "--timeout", "50"}, bus);
  std::vector<std::pair<std::int32_t, bool>> found;
  // Group 1 is the address, group 2 the whole remark about lateness, group 3 the milliseconds in
  // it. Groups 2 and 3 are unset for a module that answered in time.
  const std::regex line(R"(module (-?\d+) answered( only late \(after (\d+) ms; the probe waits 50 ms\))?)");
  std::istringstream lines(text.out);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    // Skips the total and other lines that do not name a module; a malformed module line then
    // shows up as a missing entry in the comparison below.
    if (!std::regex_match(l, m, line)) continue;
    found.emplace_back(std::stoi(m[1]), m[2].matched);
    if (m[2].matched) {
      // The late modules of the table answer after 120 or 220 ms, so 100 leaves some slack and
      // still lies well above the 50 ms of a probe.
      EXPECT_GE(std::stoi(m[3]), 100) << l;  // the late reply's own time, not the probe's
    }
  }
  EXPECT_EQ(found, c.found) << text.out;
  EXPECT_EQ(text.code, c.found.empty() ? 4 : 0) << text.err;
  EXPECT_NE(text.out.find(std::to_string(c.found.size()) + (c.found.size() == 1 ? " module" : " modules") +
                          " found at addresses 3-8"),
            std::string::npos)
      << text.out;

  const ToolRun json =
      RunTool({"scan", "--device", "/dev/x", "--from", "3", "--to", "8", "--timeout", "50", "--json"}, bus);
  // Becomes the inside of the "found" array, for example "3,4,5"; a comma goes before each address
  // except the first.
  std::string want_found;
  for (const auto& [address, late] : c.found) want_found += (want_found.empty() ? "" : ",") + std::to_string(address);
  EXPECT_NE(json.out.find("\"found\":[" + want_found + "]"), std::string::npos) << json.out;
  for (const auto& [address, late] : c.found) {
    // For a late module the expected text stops after "reply_ms": because the measured time
    // varies. For one that answered in time the object closes directly, which also shows that it
    // has no reply_ms.
    const std::string entry =
        "{\"address\":" + std::to_string(address) +
        ",\"status\":0,\"status_name\":\"ok\",\"late\":" + (late ? "true,\"reply_ms\":" : "false}");
    EXPECT_NE(json.out.find(entry), std::string::npos) << entry << " in " << json.out;
  }
}

// The rows place late replies where they are easily misread: before an empty address, next to a
// fast neighbour that answers during the wait, and at address 8, where no further probe follows
// and the scan has to keep listening after its last one.
INSTANTIATE_TEST_SUITE_P(
    Scan, ScanTiming,
    ::testing::Values(
        ScanCase{"slow_module_before_an_empty_address", {{5, Slow}}, {{5, true}}},
        ScanCase{"fast_slow_fast", {{3, Fast}, {4, Slow}, {5, Fast}}, {{3, false}, {4, true}, {5, false}}},
        ScanCase{"slow_then_fast_neighbour", {{5, Slow}, {6, Fast}}, {{5, true}, {6, false}}},
        ScanCase{"very_slow_among_empty_addresses", {{4, VerySlow}}, {{4, true}}},
        ScanCase{"slow_at_the_end_of_the_range", {{3, Fast}, {8, Slow}}, {{3, false}, {8, true}}},
        ScanCase{"prompt_within_the_probe_time", {{4, Prompt}, {6, Prompt}}, {{4, false}, {6, false}}},
        ScanCase{"two_slow_apart", {{3, Slow}, {6, Slow}}, {{3, true}, {6, true}}}),
    [](const auto& info) { return info.param.name; });

// Two silent addresses at 100 ms each must take at least 200 ms, which proves the wait and not
// just the text. The upper bound is loose so that a busy machine does not fail the test.
TEST(Scan, DefaultsToAHundredMillisecondsPerAddress) {
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = RunTool({"scan", "--device", "/dev/x", "--from", "0", "--to", "1"}, Silent());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.code, 4);
  EXPECT_NE(run.err.find("within 100 ms each"), std::string::npos);
  EXPECT_GE(elapsed, std::chrono::milliseconds(200));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

// ---------------------------------------------------------------- watch

// Module 1: analog input 0 counts up from 100 on every read, 1 is silent;
// digital input 2 reads 1.
Responder CountingModule() {
  // Kept outside the lambda so that copies of the responder continue one sequence of readings.
  auto reads = std::make_shared<int>(0);
  return [reads](std::string_view frame) -> std::string {
    // The same padding by a leading 1: the first read gives 10100 and so "0100", the third "0102".
    // The count rises just for this channel, so values follow the rounds.
    if (frame == "#1A0$") return Stx(std::to_string(10000 + 100 + (*reads)++).substr(1)) + "OK";
    if (frame == "#1E2$") return Stx("1");
    return "";
  };
}

// One round of these words is three exchanges: analog 0, analog 1, which stays silent for its 10
// ms, and digital 2. The frame and row counts in the watch tests rest on this.
const std::vector<std::string> WatchWords = {"watch", "--device", "/dev/x", "--address", "1", "--ain",
                                             "0,1",   "--din",    "2",      "--timeout", "10"};

// Works on a copy, so the options one test adds do not reach the next.
std::vector<std::string> WatchWith(std::initializer_list<std::string> more) {
  std::vector<std::string> words = WatchWords;
  words.insert(words.end(), more);
  return words;
}

// The first group of `line` in each line of `out`; "<no match: LINE>" for a
// line it does not match.
std::vector<std::string> FirstFields(const std::string& out, const std::regex& line) {
  // The pattern needs at least one group and has to match the entire line. Comparing the resulting
  // list checks the number of lines, their order and their layout in one step.
  std::istringstream lines(out);
  std::vector<std::string> fields;
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    // A line that does not fit is kept with its text instead of dropped, so the failure message
    // shows what was printed.
    fields.push_back(std::regex_match(text, match, line) ? std::string(match[1]) : "<no match: " + text + ">");
  }
  return fields;
}

// Channel 1 stays silent in all three rounds, yet the exit code is 0: a missing reading is part of
// a round's output, not a failure of watch.
TEST(Watch, PrintsOneLinePerRoundWhenStdoutIsNotATerminal) {
  const ToolRun run = RunTool(WatchWith({"--count", "3", "--interval", "1"}), CountingModule());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(FirstFields(run.out, std::regex(R"(\d+ ms  ain0=(\d+)  ain1=no_reply  din2=1)")),
            (std::vector<std::string>{"100", "101", "102"}));
  // No escape byte at all, so the output can go to a file or a pipe as it is.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(Watch, JsonIsOneObjectPerRound) {
  // The pattern covers the whole output up to its newline, so there is one object and nothing
  // around it. The silent channel's entry ends after status_name: it has no "value" key instead of
  // a made-up number.
  const ToolRun run = RunTool(WatchWith({"--count", "1", "--json", "--interval", "1"}), CountingModule());
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(R"(\{"command":"watch","address":1,"round":1,"elapsed_ms":\d+,"readings":\[)"
                          R"(\{"kind":"ain","channel":0,"status":0,"status_name":"ok","value":100\},)"
                          R"(\{"kind":"ain","channel":1,"status":-4,"status_name":"no_reply"\},)"
                          R"(\{"kind":"din","channel":2,"status":0,"status_name":"ok","value":1\}\]\}\n)")))
      << run.out;
}

TEST(Watch, RedrawsATableWithSparklinesOnATerminalAndRestoresTheCursor) {
  // Just out_is_tty differs from the run that prints lines; that flag switches watch to the table.
  const ToolRun run = RunTool(WatchWith({"--count", "3", "--interval", "1"}), CountingModule(), {.out_is_tty = true});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out.rfind("\x1b[?25l", 0), 0u);                 // cursor hidden first
  // The sequence that shows the cursor is six characters long: escape, '[', '?', '2', '5' and 'h'.
  // Output after it would fail this check.
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "\x1b[?25h");   // and shown again last
  // ESC[5F moves the cursor up five lines and ESC[J clears from there down, so the number has to
  // match the height of the table for these three channels.
  EXPECT_NE(run.out.find("\x1b[5F\x1b[J"), std::string::npos);  // redrawn over the 5 lines
  EXPECT_NE(run.out.find("round 3"), std::string::npos);
  EXPECT_NE(run.out.find("analog input 0"), std::string::npos);
  // The lowest and highest reading take the lowest and highest bar, and 101, half way between,
  // takes the fifth of the eight.
  EXPECT_NE(run.out.find("▁▅█"), std::string::npos) << run.out;  // 100, 101, 102
  EXPECT_NE(run.out.find("no_reply"), std::string::npos);
}

TEST(Watch, CsvGetsATimestampedRowPerReading) {
  // The process id keeps test processes that run side by side from sharing a file, and removing it
  // first keeps old rows out of the count.
  const std::string path = ::testing::TempDir() + "korvane_watch_test_" + std::to_string(getpid()) + ".csv";
  std::remove(path.c_str());
  const ToolRun run = RunTool(WatchWith({"--count", "2", "--csv", path, "--interval", "1"}), CountingModule());
  ASSERT_EQ(run.code, 0) << run.err;
  std::ifstream csv(path);
  std::vector<std::string> rows;
  for (std::string row; std::getline(csv, row);) rows.push_back(row);
  // One header and two rounds of three readings. This is an ASSERT because the loop below indexes
  // up to rows[6].
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], "time,elapsed_ms,address,kind,channel,status,status_name,value");
  // The part common to all data rows: UTC time with milliseconds, elapsed time, and the address 1.
  // Each tail is appended to it to form the pattern for a whole row.
  const std::string stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+,1,)");
  // The silent channel's tail ends in a comma: its value column is present but empty, so the rows
  // keep the same number of columns.
  const std::vector<std::string> tails = {"ain,0,0,ok,100", "ain,1,-4,no_reply,", "din,2,0,ok,1",
                                          "ain,0,0,ok,101", "ain,1,-4,no_reply,", "din,2,0,ok,1"};
  for (std::size_t i = 0; i < tails.size(); ++i) {
    EXPECT_TRUE(std::regex_match(rows[i + 1], std::regex(stamp + tails[i]))) << rows[i + 1];
  }
  std::remove(path.c_str());
}

// The one time stamp of the tool's output, at the edges of a second, a day, a
// leap day and the epoch.
TEST(IsoTimestamp, IsUtcWithMillisecondsAtEveryBoundary) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  // The row with -1 is the delicate one: a time before the epoch has to be taken down to the
  // second below, giving 23:59:59.999 of the day before. Division that cuts towards zero would
  // land in 1970.
  const struct {
    std::int64_t ms;  // since 1970
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1714566896789, "2024-05-01T12:34:56.789Z"},
      {951868799999, "2000-02-29T23:59:59.999Z"},
      {978307200000, "2001-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::IsoTimestamp(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  }
  // Below a millisecond is cut, not rounded.
  EXPECT_EQ(cli::IsoTimestamp(system_clock::time_point(std::chrono::microseconds(1999))), "1970-01-01T00:00:00.001Z");
}

// No --count is given, so the stop request is what ends this run. Its code is 130 and not 0, which
// lets a script tell a stopped watch from a finished one.
TEST(Watch, StopsCleanlyWhenAskedToAndExits130) {
  // Counts how often the tool asks whether to stop. The answer is no for 40 checks and yes from
  // the 41st on, so the first round has time to appear; no signal is needed.
  int checks = 0;
  const ToolRun run = RunTool(WatchWith({"--interval", "5"}), CountingModule(),
                              {.out_is_tty = true, .stop_requested = [&checks] { return ++checks > 40; }});
  EXPECT_EQ(run.code, 130);
  EXPECT_NE(run.out.find("round 1"), std::string::npos);
  // The cursor was hidden at the start, so an early stop has to show it again or the user's
  // terminal would stay without one.
  EXPECT_EQ(run.out.substr(run.out.size() - 6), "\x1b[?25h");
}

// An output that takes nothing: a closed pipe, a full disk.
class RefusingBuffer final : public std::streambuf {
 protected:
  // Reports end of file for a single character, and xsputn below reports that none of a block was
  // taken. Both are overridden because a stream may write either way; both failures leave the
  // stream in an error state.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Calls cli::Main directly, as RunTool collects stdout in a string that accepts everything. stderr
// stays usable, so the message can be checked.
TEST(ClosedOutput, EveryCommandThatPrintsExits73) {
  const std::vector<std::vector<std::string>> cases = {
      {"ain", "--device", "/dev/x", "--address", "1", "--channel", "3"},
      {"aout", "--device", "/dev/x", "--address", "1", "--channel", "0", "--value", "5"},
      {"watch", "--device", "/dev/x", "--address", "1", "--ain", "0", "--interval", "1"},  // no --count: until then
      {"scan", "--device", "/dev/x", "--to", "2", "--timeout", "1"},
      {"help", "ain"},
      {"--version"},
  };
  for (const std::vector<std::string>& words : cases) {
    RefusingBuffer refusing;
    std::ostream out(&refusing);
    std::ostringstream err;
    auto log = std::make_shared<LineLog>();
    cli::Io io{out, err};
    // One reply serves the different commands: it holds a data block for the reads and an "OK" for
    // the output command.
    io.opener = ResponderOpener(Always(Stx("0512") + "OK"), log);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cli::Main(words, io), 73) << words[0];
    EXPECT_EQ(err.str(), "korvane: cannot write the output\n") << words[0];
    // Matters most for watch, which has no --count here and has to notice the failed write to end
    // at all.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << words[0];
  }
}

// Opening a FIFO for writing normally blocks until some process opens it for reading. None does
// here, so the tool has to refuse it at once instead of waiting, and before the serial port is
// touched.
TEST(Watch, ACsvFifoThatNobodyReadsIsAnErrorAtOnce) {
  const std::string fifo = ::testing::TempDir() + "korvane_watch_fifo_" + std::to_string(::getpid());
  std::remove(fifo.c_str());
  // Without the FIFO the tool would meet a missing path and create or refuse something else, so
  // the test stops here if it cannot be made.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ToolRun run = RunTool(WatchWith({"--count", "1", "--csv", fifo}), CountingModule());
  std::remove(fifo.c_str());
  EXPECT_EQ(run.code, 73);
  EXPECT_EQ(run.err, "korvane: cannot write " + fifo + ": no process reads the FIFO\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.log->opens, 0);  // refused before the port
}

// A line whose device goes away after `first_frames` frames and is back after
// `failed_opens` opens have failed.
class VanishingDevice {
 public:
  // The state is on the heap and shared by this object, the openers it hands out and the lines
  // they create, so a frame counted on one line decides what the next open does.
  VanishingDevice(int first_frames, int failed_opens) : state_(std::make_shared<State>()) {
    state_->first_frames = first_frames;
    state_->failed_opens = failed_opens;
  }

  // The returned opener holds its own share of the state and stays valid after this object is
  // gone. It also takes the log, since RunTool does not fill one when given an opener.
  korvane::Port::Opener Opener(Responder responder, std::shared_ptr<LineLog> log) const {
    auto state = state_;
    return [state, responder, log](std::int32_t, std::int32_t, std::string* why) -> std::unique_ptr<korvane::Line> {
      // Counts attempts, so opens that fail below are included.
      ++log->opens;
      // The test of gone comes first, so the opening at the start uses up none of the failures.
      // With failed_opens = 2, the two opens after the loss see 2 and 1 and fail; the third sees 0
      // and goes through.
      if (state->gone && state->failed_opens-- > 0) {
        *why = "no such device";
        // A failed open is a null line together with a reason in *why, which the tool repeats to
        // the user.
        return nullptr;
      }
      // Cleared before the new line exists, otherwise that line would report itself lost from the
      // start.
      state->gone = false;
      auto counted = [state, responder](std::string_view frame) {
        // Equality with 0 is met once; later frames take the count below it, so the device goes
        // away a single time. The frame that triggers the loss is still answered.
        if (--state->first_frames == 0) state->gone = true;
        return responder(frame);
      };
      // The real work stays with a ResponderLine; the wrapper adds just the shared state behind
      // Lost().
      return std::make_unique<Line>(ResponderLine(AtOnce(counted), log), state);
    };
  }

 private:
  struct State {
    // Counts down with each frame, and goes negative after the device has come back.
    int first_frames = 0;
    int failed_opens = 0;
    // Set by a frame, cleared by the next successful open, and read by Lost() in between.
    bool gone = false;
  };
  // Passes reads, writes and waits on to the ResponderLine unchanged, so that Lost() is the one
  // thing in which this line differs.
  class Line final : public korvane::Line {
   public:
    Line(ResponderLine line, std::shared_ptr<State> state) : line_(std::move(line)), state_(std::move(state)) {}
    bool Write(std::string_view bytes) override { return line_.Write(bytes); }
    std::uint32_t BytesWaiting() override { return line_.BytesWaiting(); }
    std::string Read() override { return line_.Read(); }
    std::uint32_t WaitBytes(std::uint32_t ms) override { return line_.WaitBytes(ms); }
    // Reads the shared flag at the time of the call, so a line that is already open starts to
    // report the loss after the frame that set it.
    bool Lost() noexcept override { return state_->gone; }

   private:
    ResponderLine line_;
    std::shared_ptr<State> state_;
  };
  std::shared_ptr<State> state_;
};

TEST(Watch, KeepsGoingWhileTheDeviceIsGoneAndResumesWhenItIsBack) {
  // With one reading per round, round 1 uses the single frame, rounds 2 and 3 meet the two failed
  // opens, and round 4 finds the device again.
  const VanishingDevice device(/*first_frames=*/1, /*failed_opens=*/2);
  auto log = std::make_shared<LineLog>();
  const std::string csv_path = ::testing::TempDir() + "korvane_watch_gone.csv";
  std::remove(csv_path.c_str());
  const ToolRun run = RunTool({"watch", "--device", "/dev/x", "--address", "1", "--din", "2", "--interval", "1",
                               "--count", "4", "--csv", csv_path},
                              Silent(), {.opener = device.Opener(Always(Stx("1")), log)});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(FirstFields(run.out, std::regex(R"(\d+ ms  din2=(\w+))")),
            (std::vector<std::string>{"1", "port_not_open", "port_not_open", "1"}));
  // Two rounds failed but the loss is announced once, and the return once; a long absence does not
  // fill stderr.
  EXPECT_EQ(run.err, "korvane: /dev/x is gone: no such device; still trying\nkorvane: /dev/x is back\n");

  // The CSV keeps its columns through it.
  std::ifstream csv(csv_path);
  std::vector<std::string> rows;
  for (std::string row; std::getline(csv, row);) rows.push_back(row);
  // The header and one row for each of the four rounds, including the two without a device.
  ASSERT_EQ(rows.size(), 5u);
  // rows[2] belongs to round 2: status -2 and an empty value behind the last comma.
  EXPECT_TRUE(std::regex_search(rows[2], std::regex(",1,din,2,-2,port_not_open,$"))) << rows[2];
  EXPECT_TRUE(std::regex_search(rows[4], std::regex(",1,din,2,0,ok,1$"))) << rows[4];
  // Seven commas mean eight columns. The header is part of the loop, so data rows are held to the
  // same width as it.
  for (const std::string& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), ','), 7) << row;
  std::remove(csv_path.c_str());
}

// /dev/full can be opened but refuses written data as a full disk would, so this error appears
// after the exchanges of a round, unlike the FIFO, which is refused before the port is opened.
TEST(Watch, AnOutputThatCannotBeWrittenEndsItWithSeventyThree) {
  const ToolRun run = RunTool(WatchWith({"--count", "3", "--interval", "1", "--csv", "/dev/full"}), CountingModule());
  EXPECT_EQ(run.code, 73);
  EXPECT_EQ(run.err, "korvane: cannot write /dev/full\n");
  // Analog 0, analog 1 and digital 2 make up one round; three complete rounds would have sent nine
  // frames.
  EXPECT_EQ(run.log->frames.size(), 3u);  // one round, then it stopped
}

TEST(Watch, SparklineScalesFromLowestToHighest) {
  EXPECT_EQ(cli::Sparkline(std::vector<double>{}), "");
  EXPECT_EQ(cli::Sparkline(std::vector<double>{0, 7}), "▁█");
  // Eight evenly spaced values use the eight bars once each, which fixes both their order and the
  // steps between them.
  EXPECT_EQ(cli::Sparkline(std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}), "▁▂▃▄▅▆▇█");
  // Lowest and highest are equal here, so there is no span to divide by; a flat series is drawn
  // with a bar of middle height.
  EXPECT_EQ(cli::Sparkline(std::vector<double>{5, 5, 5}), "▄▄▄");
  // Scaling depends on the span of the values and not on zero, so negative readings need no
  // special treatment.
  EXPECT_EQ(cli::Sparkline(std::vector<double>{-10, 10}), "▁█");
}

}  // namespace
}  // namespace korvane::testing
