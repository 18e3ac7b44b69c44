// SPDX-License-Identifier: MIT
// A [[line]]'s RS-485 keys: what each reads to, the errors with their file
// and line, and what --check says of them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "gateway/config.h"

namespace korvane::cli::serve {
namespace {

using serial::Rs485;
using serial::Rs485Mode;
using serial::RtsLevel;

// A line on `device` with `keys` (one per line, starting on line 4).
std::string LineWith(const std::string& keys, const std::string& device = "/dev/ttyS0") {
  return "[[line]]\nname = \"bus\"\ndevice = \"" + device + "\"\n" + keys +
         "[[line.module]]\naddress = 1\nread = [\"din4 every 1s\"]\n";
}

// Each case compares the whole Rs485 value, so a key left out is checked too: rts alone reads to
// RTS high on send and delays of 0 and 0, and "off" reads to the same as no key. The largest delay
// accepted, 1000000 µs, appears here; 1000001 is among the refusals.
TEST(Rs485Keys, ReadToTheLinesSetting) {
  const struct {
    const char* keys;
    Rs485 rs485;
  } cases[] = {
      {"", Rs485{}},
      {"rs485 = \"off\"\n", Rs485{}},
      {"rs485 = \"rts\"\n", {Rs485Mode::Rts, RtsLevel::High, 0, 0}},
      {"rs485 = \"rts\"\nrts_on_send = \"low\"\ndelay_before_send_us = 150\ndelay_after_send_us = 1000000\n",
       {Rs485Mode::Rts, RtsLevel::Low, 150, 1000000}},
      {"rs485 = \"kernel\"\ndelay_after_send_us = 2000\n", {Rs485Mode::Kernel, RtsLevel::High, 0, 2000}},
  };
  for (const auto& c : cases) {
    const Config config = ParseConfig(LineWith(c.keys), "plant.toml");
    EXPECT_EQ(config.lines.at(0).rs485, c.rs485) << c.keys;
  }
}

TEST(Rs485Keys, AWrongValueNamesTheFileTheLineAndTheKey) {
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {LineWith("rs485 = \"auto\"\n"), "bad.toml:4: line.rs485 is \"off\", \"kernel\" or \"rts\""},
      {LineWith("rs485 = 1\n"), "bad.toml:4: line.rs485 must be a string"},
      {LineWith("rs485 = \"rts\"\nrts_on_send = \"up\"\n"), "bad.toml:5: line.rts_on_send is \"high\" or \"low\""},
      {LineWith("rs485 = \"rts\"\ndelay_before_send_us = -1\n"),
       "bad.toml:5: line.delay_before_send_us must be between 0 and 1000000, not -1"},
      {LineWith("rs485 = \"rts\"\ndelay_after_send_us = 1000001\n"),
       "bad.toml:5: line.delay_after_send_us must be between 0 and 1000000, not 1000001"},
      {LineWith("delay_after_send_us = 100\n"),
       "bad.toml:4: line.delay_after_send_us needs rs485 = \"kernel\" or \"rts\""},
      {LineWith("rs485 = \"off\"\nrts_on_send = \"low\"\n"),
       "bad.toml:5: line.rts_on_send needs rs485 = \"kernel\" or \"rts\""},
      {LineWith("rs485 = \"kernel\"\ndelay_before_send_us = 1500\n"),
       "bad.toml:5: line.delay_before_send_us: the kernel's RS-485 delays are whole milliseconds; give a multiple of "
       "1000"},
      {LineWith("rs485 = \"rts\"\n", "tcp://127.0.0.1:4001"),
       "bad.toml:4: line 'bus': RS-485 rts mode needs a local serial device; over the network the far end's "
       "interface switches the direction"},
      {LineWith("rs485 = \"kernel\"\n", "rfc2217://127.0.0.1:4001"), "bad.toml:4: line 'bus': RS-485 kernel mode"},
  };
  for (const auto& c : cases) {
    try {
      ParseConfig(c.text, "bad.toml");
      // ADD_FAILURE is not fatal, so a case wrongly accepted does not keep the later ones from
      // running.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& error) {
      // rfind from position 0 finds the text only at the very start, so each error is a prefix:
      // the rfc2217 case gives just the opening words of its message.
      EXPECT_EQ(std::string(error.what()).rfind(c.error, 0), 0u) << error.what();
    }
  }
}

TEST(Rs485Keys, CheckSaysTheSettingOfEachLine) {
  char name[] = "/tmp/rs485-check-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Main opens it by name.
  std::ofstream(name) << LineWith("rs485 = \"rts\"\nrts_on_send = \"low\"\ndelay_after_send_us = 250\n") +
                             "[[line]]\nname = \"plain\"\ndevice = \"/dev/ttyS1\"\n[[line.module]]\naddress = 2\n"
                             "read = [\"din4 every 1s\"]\n";
  std::ostringstream out;
  std::ostringstream err;
  Io io{out, err};
  const std::vector<std::string> words{"serve", "--config", name, "--check"};
  // EXPECT rather than ASSERT, so that a failing check still goes on to unlink the file.
  EXPECT_EQ(Main(words, io), 0) << err.str();
  unlink(name);
  EXPECT_NE(out.str().find("line bus on /dev/ttyS0 at 9600 baud, RS-485 rts mode, RTS low on send, delays 0/250 µs\n"),
            std::string::npos)
      << out.str();
  // The newline straight after the baud rate is the point: a line without the keys gets no RS-485
  // words at all.
  EXPECT_NE(out.str().find("line plain on /dev/ttyS1 at 9600 baud\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace korvane::cli::serve
