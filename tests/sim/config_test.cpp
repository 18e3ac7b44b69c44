// SPDX-License-Identifier: MIT
// The configuration file and the fault statements the command line shares.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/config.h"

namespace korvane::sim {
namespace {

// Gives configuration text to ParseConfig, files to LoadConfig and fault words to ApplyFault, then
// checks the structs filled in or the ConfigError thrown. Statements before the first module line
// set the bus as a whole; those after one belong to that module until the next. Bad texts sit in a
// table that a single parameterized test runs through, checking line number and message. The file
// tests write into the temporary directory and remove what they wrote.
TEST(Config, ReadsLineBusAndModules) {
  BusConfig c = ParseConfig(R"(# a test bench
baud 9600
turnaround 5   # after each frame
seed 42
fault error-rate 0.05

module 1
ai 0 fixed 100
ai 1 ramp 0 4095 10000
ai 2 sine 2048 1000 5000
ai 3 noise 2048 50 9
di 0 on
di 1 toggle 500
di 2 toggle 250 on
ext 15 off
word4 0xA $
word16 48879 0x
ao-channels 4
do-channels 16
fault delay 3500
fault chunks 3 10

module -2
ai-channels 2
di-channels 4
ext-channels 0
fault silent
fault garbage \x00ab\sc
)");
  EXPECT_EQ(c.line.baud, 9600);
  EXPECT_EQ(c.line.turnaround_ms, 5);
  EXPECT_EQ(c.seed, 42u);
  // The same fault statement lands in a different place by position: this one stands before any
  // module line, so it goes to the bus, while delay and chunks below go to module 1.
  EXPECT_DOUBLE_EQ(c.faults.error_rate, 0.05);
  ASSERT_EQ(c.modules.size(), 2u);

  const ModuleConfig& m = c.modules[0];
  EXPECT_EQ(m.address, 1);
  EXPECT_EQ(m.analog_inputs[0].Sample(0), 100);
  EXPECT_EQ(m.analog_inputs[1].kind, Signal::Kind::Ramp);
  EXPECT_EQ(m.analog_inputs[1].period_ms, 10000);
  // 1250 ms is a quarter of the 5000 ms period, where the sine peaks: 2048 + 1000 = 3048.
  EXPECT_EQ(m.analog_inputs[2].Sample(1250), 3048);
  EXPECT_EQ(m.analog_inputs[3].kind, Signal::Kind::Noise);
  EXPECT_EQ(m.analog_inputs[3].seed, 9u);
  EXPECT_EQ(m.analog_inputs[4].Sample(0), 2048);  // the default stays
  EXPECT_TRUE(m.digital_inputs[0].Sample(0));
  EXPECT_EQ(m.digital_inputs[1].toggle_ms, 500);
  // A toggle without a last word starts off; "toggle 250 on" starts on.
  EXPECT_FALSE(m.digital_inputs[1].state);
  EXPECT_TRUE(m.digital_inputs[2].state);
  EXPECT_FALSE(m.extended_inputs[15].state);
  // How the number is written and how it is sent are separate: 0xA is read as 10 and goes out in
  // the $ form, while decimal 48879 goes out with 0x.
  EXPECT_EQ(m.word4.value, 10u);
  EXPECT_EQ(m.word4.format, WordFormat::DollarHex);
  EXPECT_EQ(m.word16.value, 48879u);
  EXPECT_EQ(m.word16.format, WordFormat::ZeroXHex);
  EXPECT_EQ(m.analog_outputs, 4u);
  EXPECT_EQ(m.digital_outputs, 16u);
  EXPECT_EQ(m.faults.delay_ms, 3500);
  EXPECT_EQ(m.faults.chunk_bytes, 3u);
  EXPECT_EQ(m.faults.chunk_gap_ms, 10);

  const ModuleConfig& n = c.modules[1];
  EXPECT_EQ(n.address, -2);
  // The channel counts resize the vectors, and a count of 0 leaves no extended inputs at all.
  EXPECT_EQ(n.analog_inputs.size(), 2u);
  EXPECT_EQ(n.digital_inputs.size(), 4u);
  EXPECT_TRUE(n.extended_inputs.empty());
  EXPECT_TRUE(n.faults.silent);
  // The length is needed because the first byte is NUL; without it the expected string would be
  // empty. The five bytes are NUL, a, b, the space from \s, and c.
  EXPECT_EQ(n.faults.garbage, std::string("\0ab c", 5));
}

struct BadConfig {
  const char* name;
  std::string text;
  std::size_t line;
  std::string message_part;
};

class ConfigErrors : public ::testing::TestWithParam<BadConfig> {};

// FAIL() returns from the test when the text is accepted. An exception of another type isn't
// caught here, and GoogleTest reports it as a failure.
TEST_P(ConfigErrors, NameTheLineAndTheProblem) {
  try {
    ParseConfig(GetParam().text);
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.line(), GetParam().line) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
  }
}

// The names become part of the test names, so they must be unique and hold no spaces or
// punctuation. HugeFlood uses a number too large for 32 bits, to show that it is refused with its
// full value and not wrapped into range.
INSTANTIATE_TEST_SUITE_P(
    Statements, ConfigErrors,
    ::testing::Values(
        BadConfig{"Unknown", "baud 9600\nfrobnicate 3\n", 2, "unknown statement: frobnicate"},
        BadConfig{"ModuleStatementBeforeModule", "ai 0 fixed 1\n", 1, "module ADDR"},
        BadConfig{"NotANumber", "baud fast\n", 1, "not a number: fast"},
        BadConfig{"TrailingJunkInNumber", "module 1\nai 0 fixed 12x\n", 2, "12x"},
        BadConfig{"NoSuchChannel", "module 1\nai 8 fixed 1\n", 2, "no channel 8"},
        BadConfig{"BadSignal", "module 1\nai 0 square 1 2\n", 2, "expected fixed"},
        BadConfig{"BadDigital", "module 1\ndi 0 maybe\n", 2, "expected on or off"},
        BadConfig{"TooManyOutputs", "module 1\nao-channels 9\n", 2, "at most 8"},
        BadConfig{"TooManyDigitalOutputs", "module 1\ndo-channels 33\n", 2, "at most 32"},
        BadConfig{"DuplicateModule", "module 1\nmodule 1\n", 2, "already defined"},
        BadConfig{"UnknownFault", "fault gremlins\n", 1, "unknown fault: gremlins"},
        BadConfig{"FaultArguments", "module 3\nfault delay\n", 2, "takes 1 arguments"},
        BadConfig{"ErrorRateAboveOne", "fault error-rate 1.5\n", 1, "between 0 and 1"},
        BadConfig{"ZeroChunk", "fault chunks 0 10\n", 1, "chunk size must be between 1 and 65536, not 0"},
        BadConfig{"NegativeDelay", "module 1\nfault delay -1\n", 2, "delay must be between 0 and 3600000, not -1"},
        BadConfig{"HugeFlood", "fault flood 99999999999999\n", 1,
                  "flood must be between 0 and 1048576, not 99999999999999"},
        BadConfig{"NegativeBaud", "baud -9600\n", 1, "baud must be between 0 and 4000000, not -9600"},
        BadConfig{"LongTurnaround", "turnaround 3600001\n", 1, "turnaround must be between 0 and 3600000"},
        BadConfig{"ZeroPeriod", "module 1\nai 0 sine 2048 100 0\n", 2, "period must be between 1 and"},
        BadConfig{"NegativeToggle", "module 1\ndi 0 toggle -5\n", 2, "toggle must be between 1 and"},
        BadConfig{"WordFormat", "module 1\nword16 5 octal\n", 2, "format is"},
        BadConfig{"ModuleWithoutAddress", "\n\nmodule\n", 3, "module takes 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, LoadNamesTheFile) {
  std::string path = ::testing::TempDir() + "korvane_sim_bad.conf";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // LoadConfig opens the file.
  std::ofstream(path) << "module 1\nword4\n";
  try {
    LoadConfig(path);
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    // Compared in full, since a loaded file puts its path and line ahead of the message.
    EXPECT_EQ(std::string(e.what()), path + ":2: word4 takes 1 to 2 arguments");
  }
  std::remove(path.c_str());
  // The file is gone by now, and a missing file is reported with the same exception type.
  EXPECT_THROW(LoadConfig(path), ConfigError);
}

TEST(Config, HoldsAtMostMaxModules) {
  std::string text;
  // The addresses run from 0 to MaxModules - 1, so 9999 below is no duplicate and the count is the
  // one thing wrong with it.
  for (std::size_t address = 0; address < MaxModules; ++address) text += "module " + std::to_string(address) + "\n";
  EXPECT_EQ(ParseConfig(text).modules.size(), MaxModules);
  try {
    ParseConfig(text + "module 9999\n");
    FAIL() << "accepted";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.line(), MaxModules + 1);
    EXPECT_EQ(e.message(), "more than 256 modules");
  }
}

// A file is read up to its limit and no further: a device that never ends
// (/dev/zero) is refused after MaxConfigBytes + 1 bytes, not read on.
TEST(Config, LoadReadsAtMostTheLimit) {
  const std::string path = ::testing::TempDir() + "korvane_sim_large.conf";
  // "module 7\n" is 9 bytes, so the newlines and the statement fill the limit exactly. The
  // statement comes last, so address 7 also proves that the end of the file was read.
  std::ofstream(path) << std::string(MaxConfigBytes - 9, '\n') << "module 7\n";
  EXPECT_EQ(LoadConfig(path).modules.at(0).address, 7);
  // One more byte, a harmless comment sign, takes the file over the limit.
  std::ofstream(path, std::ios::app) << "#";
  for (const std::string& large : {path, std::string("/dev/zero")}) {
    try {
      LoadConfig(large);
      FAIL() << large << " accepted";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), large + ": more than 1048576 bytes, more than a configuration holds");
    }
  }
  std::remove(path.c_str());
  EXPECT_THROW(LoadConfig(::testing::TempDir()), ConfigError);  // a directory
}

TEST(Faults, ShareTheirNamesWithTheCommandLine) {
  Faults f;
  ApplyFault(f, "silent", {});
  ApplyFault(f, "stray-zero", {});
  ApplyFault(f, "delay", {"3500"});
  ApplyFault(f, "chunks", {"4", "25"});
  // After the compiler's own escapes the argument reads \x02\\x, which decodes to three bytes: 2,
  // a backslash and x.
  ApplyFault(f, "garbage", {"\\x02\\\\x"});
  ApplyFault(f, "error-rate", {"0.5"});
  ApplyFault(f, "hangup-after", {"3"});
  ApplyFault(f, "flood", {"100000"});
  EXPECT_TRUE(f.silent);
  EXPECT_TRUE(f.stray_zero);
  EXPECT_EQ(f.delay_ms, 3500);
  EXPECT_EQ(f.chunk_bytes, 4u);
  EXPECT_EQ(f.chunk_gap_ms, 25);
  EXPECT_EQ(f.garbage, "\x02\\x");
  EXPECT_DOUBLE_EQ(f.error_rate, 0.5);
  EXPECT_EQ(f.hangup_after, std::optional<std::size_t>(3));
  EXPECT_EQ(f.flood_bytes, 100000u);
  EXPECT_FALSE(FaultArity("late"));
  // A sign without digits is not a number.
  EXPECT_THROW(ApplyFault(f, "delay", {"-"}), ConfigError);
}

TEST(Faults, EscapesLeaveUnknownSequencesAlone) {
  // \q is no known escape and \x4 has one hex digit where two are needed, so both stay as typed.
  EXPECT_EQ(DecodeEscapes("a\\qb\\x4"), "a\\qb\\x4");
  // Six bytes with a NUL at the end, hence the explicit length.
  EXPECT_EQ(DecodeEscapes("\\x41\\x6a\\r\\n\\t\\0"), std::string("Aj\r\n\t\0", 6));
  EXPECT_EQ(DecodeEscapes("end\\"), "end\\");
}

}  // namespace
}  // namespace korvane::sim
