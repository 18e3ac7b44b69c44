// SPDX-License-Identifier: MIT
// The tool's RS-485 options on a pseudo-terminal, which has neither kernel
// RS-485 mode nor an RTS line: what each form asks for, which setting wins
// over $KORVANE_COM<N>_RS485, and the words of each refusal.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "pty_peer.h"

namespace korvane::testing {
namespace {

// Parts of the messages expected on standard error. The pseudo-terminal can do neither mode, so
// getting one of these refusals proves that the requested mode travelled all the way to the
// opening of the line.
constexpr const char* NoKernelMode = "this device has no kernel RS-485 mode";
constexpr const char* NoRtsLine = "this device has no RTS line to switch";

struct ToolResult {
  int code;
  std::string out;
  std::string err;
};

// Keeps the two streams apart, since the tests below require an empty standard error on success
// and look for the refusal there otherwise.
ToolResult RunTool(const std::vector<std::string>& words) {
  std::ostringstream out;
  std::ostringstream err;
  cli::Io io{out, err};  // the platform's own serial line
  const int code = cli::Main(words, io);
  return {code, out.str(), err.str()};
}

class Rs485Options : public ::testing::Test {
 protected:
  // Ties port 41 to the pseudo-terminal, so --port 41 and --device with its path reach the same
  // peer and differ only in whether the port's variables apply.
  void SetUp() override { setenv("KORVANE_COM41", peer_.path().c_str(), 1); }
  void TearDown() override {
    unsetenv("KORVANE_COM41");
    // The environment belongs to the whole process; a mode left here by the last table row would
    // carry over into later tests.
    unsetenv("KORVANE_COM41_RS485");
  }

  // Answers whatever frame arrives with the same block, which the tool prints as 512. The literal
  // is split after \x02 because a hex escape takes in all the hex digits that follow, and 0512
  // would become part of it.
  PtyPeer peer_{[](std::string_view) { return std::string("\x02") + "0512\x03" + "OK$"; }};
};

TEST_F(Rs485Options, EachFormReachesTheLineAndTheOptionWinsOverTheVariable) {
  // Code 0 means the reading succeeded, 2 that the line could not be opened in that mode, and 64
  // that the options themselves were refused.
  const struct {
    const char* variable;  // KORVANE_COM41_RS485; null: unset
    std::vector<std::string> options;
    bool by_port;
    int code;
    const char* err;  // a part of stderr; empty: nothing
  } cases[] = {
      {nullptr, {}, false, 0, ""},
      {nullptr, {"--rs485", "off"}, false, 0, ""},
      {nullptr, {"--rs485", "kernel"}, false, 2, NoKernelMode},
      {nullptr, {"--rs485", "rts", "--rs485-rts-on-send", "low", "--rs485-delay-after", "50"}, false, 2, NoRtsLine},
      {nullptr, {"--rs485", "kernel"}, true, 2, NoKernelMode},
      {"kernel", {}, true, 2, NoKernelMode},
      {"rts,rts_on_send=low", {}, true, 2, NoRtsLine},
      {"kernel", {"--rs485", "off"}, true, 0, ""},
      {"kernel", {}, false, 0, ""},  // a device path is not a port number: the variable is not its
      {"bogus", {}, true, 2, "KORVANE_COM41_RS485: unknown mode 'bogus' (off, kernel or rts)"},
      {nullptr, {"--rs485", "half"}, false, 64, "--rs485 is off, kernel or rts, not 'half'"},
      {nullptr, {"--rs485-delay-before", "10"}, false, 64, "--rs485-delay-before needs --rs485 kernel or rts"},
      {nullptr,
       {"--rs485", "off", "--rs485-rts-on-send", "low"},
       false,
       64,
       "--rs485-rts-on-send needs --rs485 kernel or rts"},
      {nullptr,
       {"--rs485", "rts", "--rs485-rts-on-send", "up"},
       false,
       64,
       "--rs485-rts-on-send is high or low, not 'up'"},
      {nullptr, {"--rs485", "rts", "--rs485-delay-after", "1000001"}, false, 64, "--rs485-delay-after"},
  };
  for (const auto& c : cases) {
    if (c.variable != nullptr) {
      setenv("KORVANE_COM41_RS485", c.variable, 1);
    } else {
      // A value set by an earlier row would otherwise still be in force.
      unsetenv("KORVANE_COM41_RS485");
    }
    std::vector<std::string> words{"ain", "--address", "1", "--channel", "3"};
    if (c.by_port) {
      words.insert(words.end(), {"--port", "41"});
    } else {
      words.insert(words.end(), {"--device", peer_.path()});
    }
    words.insert(words.end(), c.options.begin(), c.options.end());
    const ToolResult run = RunTool(words);
    const std::string shown = ::testing::PrintToString(words);
    EXPECT_EQ(run.code, c.code) << shown << "\n" << run.err;
    if (c.err[0] == '\0') {
      EXPECT_EQ(run.err, "") << shown;
      // A clean standard error is not enough: the reading must also have come back over the line.
      EXPECT_NE(run.out.find("512"), std::string::npos) << shown << run.out;
    } else {
      // Only a part is compared, so the rows need not spell out the prefix or the device path,
      // which changes from run to run.
      EXPECT_NE(run.err.find(c.err), std::string::npos) << shown << "\n" << run.err;
    }
  }
}

TEST_F(Rs485Options, ANetworkLineWithRs485IsRefusedBeforeAnyConnection) {
  const ToolResult run =
      RunTool({"ain", "--address", "1", "--channel", "3", "--device", "tcp://127.0.0.1:9", "--rs485", "rts"});
  EXPECT_EQ(run.code, 2);
  // The text names the RS-485 mode and not a failed connection, which shows that the check comes
  // before any attempt to connect.
  EXPECT_EQ(run.err,
            "korvane: cannot open tcp://127.0.0.1:9: RS-485 rts mode needs a local serial device; over the network the "
            "far end's interface switches the direction\n");
}

TEST(Rs485Help, EveryCommandThatOpensALineHasTheOptions) {
  int opening = 0;
  // Goes by the tool's own command table, so a new command that uses a port is covered without a
  // change here.
  for (const cli::Subcommand& command : cli::Commands()) {
    if (!command.uses_port) continue;
    ++opening;
    const ToolResult run = RunTool({std::string(command.name), "--help"});
    for (const char* option : {"--rs485 MODE", "--rs485-rts-on-send", "--rs485-delay-before", "--rs485-delay-after"})
      EXPECT_NE(run.out.find(option), std::string::npos) << command.name << " " << option << "\n" << run.out;
  }
  // If no command were marked as using a port, the loop would check nothing and the test would
  // pass; the count rules that out.
  EXPECT_GT(opening, 0);
}

}  // namespace
}  // namespace korvane::testing
