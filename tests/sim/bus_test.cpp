// SPDX-License-Identifier: MIT
// The bus logic: replies to every command, outputs, signals over time, faults,
// frame assembly and delivery schedules. No I/O.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/config.h"

namespace korvane::sim {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Burst. Inside the unnamed namespace below it would not be found, and a failed plan would print
// without it.
void PrintTo(const Burst& b, std::ostream* os) {
  *os << "{" << b.at_us << "us " << EscapeBytes(b.bytes) << (b.hang_up ? " hang-up" : "") << "}";
}

namespace {

const std::string S(1, STX);
const std::string E(1, ETX);

// A data block as modules send it. Analog replies have OK after the ETX and digital reads do not,
// so the tables add OK where it belongs.
std::string Block(const std::string& body) { return S + body + E; }

BusConfig TwoModules() {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(1));
  config.modules.push_back(ModuleConfig::Default(-3));
  return config;
}

// An empty reply means that nothing is sent, as for an absent address or bytes that are no frame.
// ER means that a module was addressed and refused the frame.
struct ReplyCase {
  const char* name;
  std::string frame;
  std::string reply;
};

class BusReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(BusReplies, AnswersWithTheShapeTheLibraryExpects) {
  ManualClock clock;
  Bus bus(TwoModules(), clock);
  EXPECT_EQ(bus.Respond(GetParam().frame), GetParam().reply) << EscapeBytes(GetParam().frame);
}

// One case a line: the table reads as frame and reply.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    EveryCommand, BusReplies,
    ::testing::Values(
        ReplyCase{"ADIn", "#1A3$", Block("1536") + "OK"},
        ReplyCase{"ADInChannelZero", "#1A0$", Block("0000") + "OK"},
        ReplyCase{"ADInLeadingZeroChannel", "#1A07$", Block("3584") + "OK"},
        ReplyCase{"ADInNoSuchChannel", "#1A8$", "ER"},
        ReplyCase{"ADInNegativeChannel", "#1A-1$", "ER"},
        ReplyCase{"ADInNoChannel", "#1A$", "ER"},
        ReplyCase{"ADInJunkChannel", "#1A3x$", "ER"},
        ReplyCase{"AD8In", "#1L$", Block("00000512102415362048256030723584") + "OK"},
        ReplyCase{"AD8InWithArgument", "#1L0$", "ER"},
        ReplyCase{"DAOut", "#2D00047$", ""},  // no module 2
        ReplyCase{"DAOutFourDigits", "#1D00047$", "OK"},
        ReplyCase{"DAOutNegative", "#1D3-0005$", "OK"},
        ReplyCase{"DAOutOneDigitValue", "#1D75$", "OK"},
        ReplyCase{"DAOutLastChannelPlusOne", "#1D80001$", "ER"},
        ReplyCase{"DAOutNoValue", "#1D0$", "ER"},
        ReplyCase{"DAOutSignOnly", "#1D0-$", "ER"},
        ReplyCase{"DAOutPlusSign", "#1D0+5$", "ER"},
        ReplyCase{"DAOutHexValue", "#1D00x1F$", "ER"},
        ReplyCase{"DAOutTooLarge", "#1D099999999999$", "ER"},
        ReplyCase{"DAOutLargestValue", "#1D02147483647$", "OK"},
        ReplyCase{"DigIn", "#1E1$", Block("1")},
        ReplyCase{"DigInOff", "#1E0$", Block("0")},
        ReplyCase{"DigInNoSuchChannel", "#1E16$", "ER"},
        ReplyCase{"DigInExt", "#1U0$", Block("1")},
        ReplyCase{"DigInExtOff", "#1U15$", Block("0")},
        ReplyCase{"DigInExtNoChannel", "#1U$", "ER"},
        ReplyCase{"Dig4In", "#1F$", Block("5")},
        ReplyCase{"Dig4InWithArgument", "#1F1$", "ER"},
        ReplyCase{"Dig16In", "#1V$", Block("4660")},
        ReplyCase{"DigOutLow", "#1S071$", "OK"},
        ReplyCase{"DigOutHigh", "#1C020$", "OK"},
        ReplyCase{"DigOutHighLast", "#1C151$", "OK"},
        ReplyCase{"DigOutSChannelAbove15", "#1S161$", "ER"},
        ReplyCase{"DigOutOneDigitChannel", "#1S71$", "ER"},
        ReplyCase{"DigOutStateTwo", "#1S072$", "ER"},
        ReplyCase{"DigOutNegativeChannel", "#1S-11$", "ER"},
        ReplyCase{"UnknownCommand", "#1Z$", "ER"},
        ReplyCase{"LowerCaseCommand", "#1a0$", "ER"},
        ReplyCase{"AddressOnly", "#1$", "ER"},
        ReplyCase{"NegativeAddress", "#-3F$", Block("5")},
        ReplyCase{"AbsentAddress", "#9A0$", ""},
        ReplyCase{"NoAddress", "#A0$", ""},
        ReplyCase{"MinusWithoutDigits", "#-A0$", ""},
        ReplyCase{"AddressTooLarge", "#99999999999A0$", ""},
        ReplyCase{"NotAFrame", "1A0", ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(BusOutputs, RememberWhatWasSetAndIgnoreRefusedFrames) {
  Bus bus(TwoModules());
  struct Step {
    std::string frame;
    // Whether the frame wrote an output. It is false for refused frames and also for #1A0$, which
    // is valid but only reads.
    bool changed;
  };
  // S and C take a two-digit channel and one state digit. #1S071$ switches output 7 on and #1S070$
  // switches it off later, so the last write has to win.
  for (const Step& step : std::vector<Step>{{"#1D00047$", true},
                                            {"#1D7-0012$", true},
                                            {"#1S071$", true},
                                            {"#1C021$", true},
                                            {"#1C151$", true},
                                            {"#1S070$", true},
                                            {"#1S061$", true},
                                            {"#1D80001$", false},
                                            {"#1S162$", false},
                                            {"#1A0$", false}}) {
    EXPECT_EQ(bus.Handle(step.frame).changed, step.changed) << step.frame;
  }
  const Module& m = *bus.module(1);
  EXPECT_EQ(m.analog_output(0), 47);
  EXPECT_EQ(m.analog_output(7), -12);
  EXPECT_FALSE(m.digital_output(7));
  EXPECT_TRUE(m.digital_output(6));
  // C counts from output 16: #1C021$ sets 16 + 2 = 18 and #1C151$ sets 16 + 15 = 31.
  EXPECT_TRUE(m.digital_output(18));
  EXPECT_TRUE(m.digital_output(31));
  // All ten frames went to module 1 and count, refused or not. The two errors are #1D80001$ and
  // #1S162$.
  EXPECT_EQ(m.frames(), 10u);
  EXPECT_EQ(m.errors(), 2u);
  // The other module saw nothing.
  EXPECT_EQ(bus.module(-3)->analog_output(0), 0);
  EXPECT_EQ(bus.module(-3)->frames(), 0u);
}

TEST(BusOutputs, FewerChannelsMeanErrorsAboveThem) {
  ModuleConfig small = ModuleConfig::Default(5);
  // Two outputs leave channels 0 and 1, so #5D10001$ succeeds and #5D20001$ fails. Sixteen digital
  // outputs cover the range of S and nothing of C, which starts at 16.
  small.analog_outputs = 2;
  small.digital_outputs = 16;
  small.analog_inputs.resize(4);
  Bus bus;
  bus.AddModule(small);
  EXPECT_EQ(bus.Respond("#5D10001$"), "OK");
  EXPECT_EQ(bus.Respond("#5D20001$"), "ER");
  EXPECT_EQ(bus.Respond("#5S151$"), "OK");
  EXPECT_EQ(bus.Respond("#5C001$"), "ER");
  EXPECT_EQ(bus.Respond("#5A3$"), S + "1536" + E + "OK");
  EXPECT_EQ(bus.Respond("#5L$"), "ER");  // AD8In needs eight inputs

  ModuleConfig big = ModuleConfig::Default(6);
  big.analog_outputs = 20;  // a module has at most 8
  // AddModule cuts the count down instead of refusing the module.
  EXPECT_EQ(bus.AddModule(big).analog_outputs().size(), MaxAnalogOutputs);
}

struct WordCase {
  std::uint32_t value;
  WordFormat format;
  std::string dig4;
  std::string dig16;
};

class BusWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(BusWords, AreMaskedAndWrittenInTheirFormat) {
  ModuleConfig m = ModuleConfig::Default(1);
  m.word4 = {GetParam().value, GetParam().format};
  m.word16 = {GetParam().value, GetParam().format};
  Bus bus;
  bus.AddModule(m);
  EXPECT_EQ(bus.Respond("#1F$"), Block(GetParam().dig4));
  EXPECT_EQ(bus.Respond("#1V$"), Block(GetParam().dig16));
}

// The 4-bit word keeps value & 0xF and the 16-bit word value & 0xFFFF: 0x1BEEF gives 15 and
// 0xBEEF, which is 48879. Hex forms have no leading zeros, so 0xA reads the same in both words.
INSTANTIATE_TEST_SUITE_P(Formats, BusWords,
                         ::testing::Values(WordCase{0, WordFormat::Decimal, "0", "0"},
                                           WordCase{65535, WordFormat::Decimal, "15", "65535"},
                                           WordCase{0x1BEEF, WordFormat::Decimal, "15", "48879"},
                                           WordCase{0xBEEF, WordFormat::DollarHex, "$F", "$BEEF"},
                                           WordCase{0xA, WordFormat::ZeroXHex, "0xA", "0xA"}));

struct SignalCase {
  const char* name;
  Signal signal;
  std::int64_t t_ms;
  std::int32_t count;
};

class Signals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(Signals, FollowTime) { EXPECT_EQ(GetParam().signal.Sample(GetParam().t_ms), GetParam().count); }

// A ramp goes from its first value to its second over the period and starts again: 1250 ms is 250
// into the second round of 1000, so 100 + 1000 * 250 / 1000 = 350. A sine takes middle, amplitude
// and period; 7000 ms is three quarters through its second 4000, so 2048 - 1000 = 1048. Results
// are held between 0 and MaxCount, as when 100 - 1000 becomes 0.
INSTANTIATE_TEST_SUITE_P(Kinds, Signals,
                         ::testing::Values(SignalCase{"FixedClampsHigh", Signal::Fixed(20000), 0, MaxCount},
                                           SignalCase{"FixedClampsLow", Signal::Fixed(-5), 0, 0},
                                           SignalCase{"RampStart", Signal::Ramp(100, 1100, 1000), 0, 100},
                                           SignalCase{"RampMiddle", Signal::Ramp(100, 1100, 1000), 500, 600},
                                           SignalCase{"RampEnd", Signal::Ramp(100, 1100, 1000), 999, 1099},
                                           SignalCase{"RampWraps", Signal::Ramp(100, 1100, 1000), 1250, 350},
                                           SignalCase{"RampDown", Signal::Ramp(1000, 0, 100), 25, 750},
                                           SignalCase{"SineZero", Signal::Sine(2048, 1000, 4000), 0, 2048},
                                           SignalCase{"SinePeak", Signal::Sine(2048, 1000, 4000), 1000, 3048},
                                           SignalCase{"SineHalf", Signal::Sine(2048, 1000, 4000), 2000, 2048},
                                           SignalCase{"SineTrough", Signal::Sine(2048, 1000, 4000), 7000, 1048},
                                           SignalCase{"SineClamps", Signal::Sine(100, 1000, 4000), 3000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Signals, NoiseStaysInItsBandAndRepeatsForTheSameSeedAndTime) {
  Signal a = Signal::Noise(2000, 50, 7);
  Signal b = Signal::Noise(2000, 50, 8);
  int differ = 0;
  std::int32_t low = MaxCount, high = 0;
  for (std::int64_t t = 0; t < 2000; ++t) {
    std::int32_t v = a.Sample(t);
    low = std::min(low, v);
    high = std::max(high, v);
    // A newly made signal gives the same value, so a sample depends on seed and time and not on
    // how many were taken before.
    EXPECT_EQ(v, Signal::Noise(2000, 50, 7).Sample(t));
    // Adds 1 where the seeds disagree. Two values from a band of 101 counts can be equal by
    // chance, so the test asks for more than 1500 of 2000, not for all.
    differ += v != b.Sample(t);
  }
  EXPECT_GE(low, 1950);
  EXPECT_LE(high, 2050);
  EXPECT_LT(low, 1960);  // it does spread over the band
  EXPECT_GT(high, 2040);
  EXPECT_GT(differ, 1500);
}

TEST(Signals, DigitalToggleFlipsEveryPeriod) {
  // The starting level is flipped t / 500 times: 0 times at 499, once at 500 and twice at 1000,
  // where it is on again.
  DigitalSignal d = DigitalSignal::Toggle(500, true);
  EXPECT_TRUE(d.Sample(0));
  EXPECT_TRUE(d.Sample(499));
  EXPECT_FALSE(d.Sample(500));
  EXPECT_TRUE(d.Sample(1000));
  EXPECT_FALSE(DigitalSignal::Fixed(false).Sample(123456));
}

TEST(Signals, BusReadsThemByItsClockFromWhenItStarted) {
  // The Bus goes on using this very clock, as the calls of Advance show up in its replies. It is
  // declared first so that it outlives the Bus.
  ManualClock clock(1'000'000);
  ModuleConfig m = ModuleConfig::Default(1);
  m.analog_inputs[2] = Signal::Ramp(0, 1000, 1000);
  m.digital_inputs[4] = DigitalSignal::Toggle(100);
  Bus bus({}, clock);
  bus.AddModule(m);
  EXPECT_EQ(bus.Respond("#1A2$"), Block("0000") + "OK");
  EXPECT_EQ(bus.Respond("#1E4$"), Block("0"));
  // 250 ms into a ramp from 0 to 1000 gives 0250. The toggle has flipped 250 / 100 = 2 times and
  // is off again; at 300 ms the third flip switches it on.
  clock.Advance(250);
  EXPECT_EQ(bus.Respond("#1A2$"), Block("0250") + "OK");
  EXPECT_EQ(bus.Respond("#1E4$"), Block("0"));
  clock.Advance(50);
  EXPECT_EQ(bus.Respond("#1E4$"), Block("1"));
  // Eight values of four digits, channel 0 first, without separators. Channel 2 shows the ramp's
  // 0300 where the default would be 1024.
  EXPECT_EQ(bus.Respond("#1L$"), Block("00000512"
                                       "0300"
                                       "1536204825603072"
                                       "3584") +
                                     "OK");
}

// ---- faults

struct FaultCase {
  const char* name;
  Faults faults;
  std::string frame;
  std::string bytes;
  bool applied;  // the output was written
};

// Builds a Faults inside a table row. The parameter is a plain function pointer, so the lambdas
// passed in cannot capture anything.
Faults With(void (*set)(Faults&)) {
  Faults f;
  set(f);
  return f;
}

class BusFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BusFaults, ChangeTheBytesOfTheReply) {
  // A fault must act alike whether it is set for the whole bus or for module 1 alone.
  for (bool bus_wide : {true, false}) {
    Bus bus(TwoModules());
    if (bus_wide) {
      bus.set_faults(GetParam().faults);
    } else {
      ASSERT_TRUE(bus.set_module_faults(1, GetParam().faults));
    }
    Answer a = bus.Handle(GetParam().frame);
    EXPECT_EQ(a.bytes, GetParam().bytes) << EscapeBytes(a.bytes);
    EXPECT_EQ(a.changed, GetParam().applied);
    // Output 7 starts off, so its state tells whether #1S071$ was carried out. The row with #1E1$
    // only reads and leaves it off.
    EXPECT_EQ(bus.module(1)->digital_output(7), GetParam().applied);
    // The other module is only touched by bus-wide faults.
    if (!bus_wide) {
      EXPECT_EQ(bus.Respond("#-3S071$"), "OK");
    }
  }
}

// Silence and an injected ER both leave the output unwritten, while stray bytes merely precede a
// reply whose command was carried out. With both set, the zero goes ahead of the garbage. Strings
// with a zero byte need an explicit length, or they would end at it: the zero and OK make 3 bytes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BusFaults,
    ::testing::Values(FaultCase{"None", With([](Faults&) {}), "#1S071$", "OK", true},
                      FaultCase{"Silent", With([](Faults& f) { f.silent = true; }), "#1S071$", "", false},
                      FaultCase{"StrayZero", With([](Faults& f) { f.stray_zero = true; }), "#1S071$",
                                std::string("\0OK", 3), true},
                      FaultCase{"Garbage", With([](Faults& f) { f.garbage = "x\xFFy"; }), "#1S071$", "x\xFFyOK", true},
                      FaultCase{"ZeroThenGarbage", With([](Faults& f) {
                                  f.stray_zero = true;
                                  f.garbage = "zz";
                                }),
                                "#1E1$", std::string("\0zz", 3) + S + "1" + E, false},
                      FaultCase{"AlwaysER", With([](Faults& f) { f.error_rate = 1.0; }), "#1S071$", "ER", false},
                      FaultCase{"ERKeepsTheNoise", With([](Faults& f) {
                                  f.error_rate = 1.0;
                                  f.garbage = "g";
                                }),
                                "#1S071$", "gER", false},
                      FaultCase{"TimingOnly", With([](Faults& f) {
                                  // Timing faults travel in the answer's delivery, so bytes still
                                  // holds the whole OK even with a hang-up after one byte.
                                  f.delay_ms = 3500;
                                  f.chunk_bytes = 1;
                                  f.hangup_after = 1;
                                  f.flood_bytes = 10;
                                }),
                                "#1S071$", "OK", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BusFaultsAt, AbsentAddressStaysSilentWhateverTheFaults) {
  Bus bus(TwoModules());
  Faults f;
  // No module has address 7, so there is no reply to put a zero in front of or to turn into ER.
  f.stray_zero = true;
  f.error_rate = 1.0;
  bus.set_faults(f);
  EXPECT_EQ(bus.Respond("#7F$"), "");
}

TEST(BusFaultsAt, ErrorRateIsSeededAndRoughlyKept) {
  // Returns one letter for each of 2000 frames, E for an injected error, so that runs are compared
  // frame by frame and not just by their counts.
  auto run = [](std::uint64_t seed) {
    BusConfig config = TwoModules();
    config.seed = seed;
    config.faults.error_rate = 0.25;
    Bus bus(config);
    std::string pattern;
    for (int i = 0; i < 2000; ++i) pattern += bus.Respond("#1F$") == "ER" ? 'E' : '.';
    return pattern;
  };
  std::string a = run(42);
  EXPECT_EQ(a, run(42));
  EXPECT_NE(a, run(43));
  auto errors = std::count(a.begin(), a.end(), 'E');
  // 2000 * 0.25 = 500 errors are expected with a standard deviation near 19, so these bounds lie
  // about five deviations away. With a fixed seed the count repeats from run to run.
  EXPECT_GT(errors, 400);
  EXPECT_LT(errors, 600);
}

TEST(BusFaultsAt, DeliveryCarriesTheTimingFaults) {
  Bus bus(TwoModules());
  Faults f;
  f.delay_ms = 3500;
  f.chunk_bytes = 3;
  f.chunk_gap_ms = 20;
  f.hangup_after = 2;
  f.flood_bytes = 1000;
  bus.set_module_faults(-3, f);
  Delivery d = bus.Handle("#-3F$").delivery;
  EXPECT_EQ(d.delay_ms, 3500);
  EXPECT_EQ(d.chunk_bytes, 3u);
  EXPECT_EQ(d.chunk_gap_ms, 20);
  // Optional because 0 has a meaning of its own: hang up before the first byte.
  EXPECT_EQ(d.hangup_after, std::optional<std::size_t>(2));
  EXPECT_EQ(d.flood_bytes, 1000u);
  EXPECT_EQ(bus.Handle("#1F$").delivery.delay_ms, 0);
}

TEST(BusFaultsAt, ModuleFaultsWinFieldByFieldOverBusWideOnes) {
  Faults bus_wide;
  bus_wide.delay_ms = 100;
  bus_wide.garbage = "b";
  bus_wide.stray_zero = true;
  Faults own;
  own.delay_ms = 3500;
  own.silent = false;
  // The second argument wins where it sets a field. The delay is set in both and becomes 3500;
  // garbage and stray_zero are set only in the first and pass through.
  Faults merged = Faults::Merge(bus_wide, own);
  EXPECT_EQ(merged.delay_ms, 3500);
  EXPECT_EQ(merged.garbage, "b");
  EXPECT_TRUE(merged.stray_zero);
  EXPECT_EQ(Faults::Merge(bus_wide, Faults{}), bus_wide);
}

// ---- frames and state

TEST(Frames, SplitIntoAddressCommandAndArguments) {
  // The address includes its sign and ends at the command letter. The arguments stay one text,
  // since D takes a one-digit channel from it and S a two-digit one.
  auto f = ParseFrame("#-12D3-0005$");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->address, -12);
  EXPECT_EQ(f->command, 'D');
  EXPECT_EQ(f->arguments, "3-0005");
  // An address without a command is still a frame, with command 0, which fits the ER of the
  // AddressOnly row. Without an address there is no frame.
  EXPECT_EQ(ParseFrame("#7$")->command, 0);
  EXPECT_FALSE(ParseFrame("#$"));
  EXPECT_FALSE(ParseFrame("#1A0"));
}

struct AssemblyCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> frames;
};

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, FindsFramesInAnyChunking) {
  // One assembler takes all chunks of a row: a frame may begin in one Feed and end in a later one,
  // so its partial text has to survive between calls.
  FrameAssembler assembler;
  std::vector<std::string> frames;
  for (const std::string& chunk : GetParam().chunks)
    for (std::string& f : assembler.Feed(chunk)) frames.push_back(std::move(f));
  EXPECT_EQ(frames, GetParam().frames);
}

// Two bytes longer than MaxFrame before any $ arrives, so the limit is passed while the frame is
// still open.
const std::string LongJunk = "#1" + std::string(FrameAssembler::MaxFrame, '7');

// A # starts afresh even inside a frame, so #1A#2F$ yields only #2F$. A $ outside a frame is
// skipped, as is the one after LongJunk, and the next frame is found again. A zero byte inside a
// frame is kept.
INSTANTIATE_TEST_SUITE_P(
    Chunkings, Assembly,
    ::testing::Values(
        AssemblyCase{"Whole", {"#1A3$"}, {"#1A3$"}}, AssemblyCase{"ByteByByte", {"#", "1", "A", "3", "$"}, {"#1A3$"}},
        AssemblyCase{"TwoInOne", {"#1A3$#2F$"}, {"#1A3$", "#2F$"}},
        AssemblyCase{"GarbageAround", {"xx$", std::string("\0\x02#1", 4), "A3$yy", "#2F$"}, {"#1A3$", "#2F$"}},
        AssemblyCase{"HashRestarts", {"#1A#2F$"}, {"#2F$"}},
        AssemblyCase{"DollarOutsideIgnored", {"$$#1L$$"}, {"#1L$"}},
        AssemblyCase{"ZeroBytesInside", {std::string("#1\0A$", 5)}, {std::string("#1\0A$", 5)}},
        AssemblyCase{"TooLongDropped", {LongJunk, "$#1F$"}, {"#1F$"}}, AssemblyCase{"Unfinished", {"#1A3"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(State, JsonHasOutputsInputsAndCounters) {
  ManualClock clock;
  Bus bus(TwoModules(), clock);
  // Analog output 2 becomes 100, digital output 16 + 1 = 17 goes on, and the unknown X counts both
  // as a frame and as an error: frames 3, errors 1.
  bus.Respond("#1D20100$");
  bus.Respond("#1C011$");
  bus.Respond("#1X$");
  std::string json = bus.StateJson();
  // Module -3 comes first although TwoModules adds 1 before it, so the list does not follow the
  // order of adding.
  EXPECT_EQ(json.rfind("{\"modules\":[{\"address\":-3,", 0), 0u) << json;
  EXPECT_NE(json.find("{\"address\":1,\"analog_outputs\":[0,0,100,0,0,0,0,0],"
                      "\"digital_outputs\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"
                      "\"analog_inputs\":[0,512,1024,1536,2048,2560,3072,3584],"
                      "\"digital_inputs\":[0,1,0,1,0,1,0,1,0,1,0,1,0,1,0,1],"
                      "\"extended_inputs\":[1,0,1,0,1,0,1,0,1,0,1,0,1,0,1,0],"
                      "\"word4\":5,\"word16\":4660,\"frames\":3,\"errors\":1}]}"),
            std::string::npos)
      << json;
}

// ---- delivery

struct PlanCase {
  const char* name;
  std::string bytes;
  Delivery delivery;
  // Baud rate first, then the turnaround in ms. A baud rate of 0 leaves the bytes unpaced, so a
  // reply without chunks goes out in one burst.
  LineTiming line;
  // Times are in microseconds from the start of the plan, not from the burst before: chunks 10 ms
  // apart stand at 0, 10000 and 20000.
  std::vector<Burst> plan;
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, ScheduleTheReply) {
  Answer a;
  a.bytes = GetParam().bytes;
  a.delivery = GetParam().delivery;
  EXPECT_EQ(PlanDelivery(a, GetParam().line), GetParam().plan);
}

Delivery Chunks(std::size_t k, std::int64_t gap) {
  Delivery d;
  d.chunk_bytes = k;
  d.chunk_gap_ms = gap;
  return d;
}

// An n equal to the reply's length cuts nothing and gives no hang-up, as OK with 2 shows. With 0
// the plan is one empty burst that only hangs up.
Delivery HangUpAfter(std::size_t n) {
  Delivery d;
  d.hangup_after = n;
  return d;
}

// With a baud rate each byte takes ten bit times and is due when they have passed: 10 / 9600 s is
// 1041 us. Times are worked out from the start and rounded down, so the second byte is due at
// 2083, not at 2 * 1041 = 2082. A chunk gap comes on top: at 1000 baud C is due at 30000 + 1000. A
// flood goes out after the turnaround, and the reply follows when the delay has passed too, at
// 1000 + 100000.
INSTANTIATE_TEST_SUITE_P(
    Faults, Plans,
    ::testing::Values(
        PlanCase{"Silence", "", {}, {}, {}}, PlanCase{"AtOnce", "OK", {}, {}, {{0, "OK", false}}},
        PlanCase{"Turnaround", "OK", {}, {0, 5}, {{5000, "OK", false}}},
        PlanCase{"Late", "OK", {3500, 0, 0, {}, 0}, {0, 5}, {{3'505'000, "OK", false}}},
        PlanCase{"Chunks", "ABCDE", Chunks(2, 10), {}, {{0, "AB", false}, {10'000, "CD", false}, {20'000, "E", false}}},
        PlanCase{"Baud", "OK", {}, {9600, 0}, {{1041, "O", false}, {2083, "K", false}}},
        PlanCase{"BaudNoDrift",
                 "0123456789",
                 {},
                 {3, 0},
                 {{3'333'333, "0", false},
                  {6'666'666, "1", false},
                  {10'000'000, "2", false},
                  {13'333'333, "3", false},
                  {16'666'666, "4", false},
                  {20'000'000, "5", false},
                  {23'333'333, "6", false},
                  {26'666'666, "7", false},
                  {30'000'000, "8", false},
                  {33'333'333, "9", false}}},
        PlanCase{"BaudAndChunks",
                 "ABC",
                 Chunks(2, 1),
                 {1000, 0},
                 {{10'000, "A", false}, {20'000, "B", false}, {31'000, "C", false}}},
        PlanCase{"HangUpInTheMiddle",
                 "\x02"
                 "0512\x03OK",
                 HangUpAfter(3),
                 {},
                 {{0,
                   "\x02"
                   "05",
                   true}}},
        PlanCase{"HangUpBeforeAnything", "OK", HangUpAfter(0), {0, 7}, {{7000, "", true}}},
        PlanCase{"HangUpAfterAllIsNoHangUp", "OK", HangUpAfter(2), {}, {{0, "OK", false}}},
        PlanCase{"FloodThenLateReply",
                 "OK",
                 {100, 0, 0, {}, 4},
                 {0, 1},
                 {{1000, "UUUU", false}, {101'000, "OK", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeBytes, ShowsControlBytesAsEscapesThatDecodeBack) {
  // The literal is split because a hex escape takes in all hex digits after it, so \x02 would
  // swallow 0512. The length 12 includes the zero byte, at which the string would otherwise end.
  const std::string bytes(
      "\x02"
      "0512\x03OK\0\x7F\\\xFF",
      12);
  EXPECT_EQ(EscapeBytes(bytes), "\\x020512\\x03OK\\0\\x7F\\\\\\xFF");
  EXPECT_EQ(DecodeEscapes(EscapeBytes(bytes)), bytes);
}

}  // namespace
}  // namespace korvane::sim
