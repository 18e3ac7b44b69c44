// SPDX-License-Identifier: MIT
// The eight channel operations: their frames, their parsers, and what each
// writes back to the caller on which outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/operations.h"
#include "operations.h"
#include "scripted_line.h"

namespace korvane {
namespace {

using testing::Chunk;
using testing::ScriptedPort;
using testing::Stx;

// Pins the exact text of each builder, out-of-range arguments included: the builders format
// whatever they are given, and the refusals tested further down are a separate step in front of
// them.
TEST(Frames, FillEachTemplate) {
  struct Case {
    std::string frame;
    const char* expected;
  };
  // Zero padding sets a minimum width and a minus sign comes on top of it: -5 goes out as -0005,
  // and 12345 keeps all five digits. DigOut changes letter at channel 16: up to 15 it writes S and
  // the channel, from 16 on C and the channel less 16, so 18 becomes C02. Negative channels stay
  // on the S side, so INT32_MIN is printed as it is and 16 is never subtracted from it.
  const Case cases[] = {
      {ADInFrame(1, 3), "#1A3$"},
      {ADInFrame(-1, -2), "#-1A-2$"},
      {AD8InFrame(12), "#12L$"},
      {DAOutFrame(2, 0, 47.0f), "#2D00047$"},
      {DAOutFrame(2, 1, -5.0f), "#2D1-0005$"},
      {DAOutFrame(2, 0, 12345.0f), "#2D012345$"},
      {DigInFrame(3, 5), "#3E5$"},
      {DigInExtFrame(3, 5), "#3U5$"},
      {Dig4InFrame(3), "#3F$"},
      {Dig16InFrame(3), "#3V$"},
      {DigOutFrame(1, 7, 1), "#1S071$"},
      {DigOutFrame(1, 18, 0), "#1C020$"},
      {DigOutFrame(1, 15, 1), "#1S151$"},
      {DigOutFrame(1, 16, 1), "#1C001$"},
      {DigOutFrame(1, 31, 1), "#1C151$"},
      {DigOutFrame(1, -1, 1), "#1S-011$"},
      {DigOutFrame(1, 0, 7), "#1S007$"},
      {DigOutFrame(1, 2, -3), "#1S02-3$"},
      {DigOutFrame(0, INT32_MAX, 1), "#0C21474836311$"},
      {DigOutFrame(0, INT32_MIN, 0), "#0S-21474836480$"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame, c.expected);
}

// The shape each row shows in help ("A<C>") is the frame its builder makes,
// its placeholders filled: address 1, channel 3 (two digits for <CC>), value
// 47 (four digits for <V>), state 1.
TEST(Frames, EachRowsShapeIsItsFrame) {
  // The loop walks the operations table itself, so a row added there is checked here without a new
  // case. It fails if the help shape and the frame builder drift apart.
  for (const Operation& row : Operations()) {
    std::string expected = "#1" + std::string(row.shape) + "$";
    // Only the first element spells out its pair type. The loop deduces the list's element type
    // from it, since the bare braces that follow carry no type of their own.
    for (const auto& [field, text] :
         {std::pair<std::string, std::string>{"<CC>", "03"}, {"<C>", "3"}, {"<V>", "0047"}, {"<S>", "1"}}) {
      // Replaces every occurrence of the placeholder. The loop ends because no replacement text
      // contains a placeholder, so each pass leaves one fewer to find.
      for (std::size_t at; (at = expected.find(field)) != std::string::npos;) expected.replace(at, field.size(), text);
    }
    EXPECT_EQ(row.frame({1, 3, 47.0f, 1}), expected) << row.name;
  }
}

// Ties go to the even neighbour, so 2.5 gives 2 while 3.5 gives 4. Converting a float beyond the
// int32 range, or a NaN, to an integer is undefined in C++, so those inputs need results of their
// own: the nearest limit, and 0 for NaN.
TEST(DAOutValue, RoundsHalfToEvenAndClampsTheRange) {
  struct Case {
    float value;
    std::int32_t sent;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Floats just below 2^31 are 128 apart, so 2147483520 is followed directly by 2147483648. No
  // float lies between the last value that fits and the first that is clamped.
  const Case cases[] = {
      {0.5f, 0},
      {1.5f, 2},
      {2.5f, 2},
      {3.5f, 4},
      {-1.5f, -2},
      {-2.5f, -2},
      {-0.5f, 0},
      {0.49f, 0},
      {0.51f, 1},
      {-0.51f, -1},
      {47.0f, 47},
      {4095.4f, 4095},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {2147483648.0f, INT32_MAX},   // 2^31 no longer fits
      {4294967296.0f, INT32_MAX},   // 2^32 is not 0
      {1e20f, INT32_MAX},
      {-2147483648.0f, INT32_MIN},
      {-1e20f, INT32_MIN},
      {inf, INT32_MAX},
      {-inf, INT32_MIN},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DAOutValue(c.value), c.sent) << c.value;
  // The same rounding seen through the frame: after D comes the one-digit channel 0, then the
  // rounded value padded to four digits. -2.5 becomes -2 and is written -0002, and the clamped
  // 2^32 simply runs to ten digits.
  EXPECT_EQ(DAOutFrame(1, 0, 2.5f), "#1D00002$");
  EXPECT_EQ(DAOutFrame(1, 0, 3.5f), "#1D00004$");
  EXPECT_EQ(DAOutFrame(1, 0, -2.5f), "#1D0-0002$");
  EXPECT_EQ(DAOutFrame(1, 0, std::nanf("")), "#1D00000$");
  EXPECT_EQ(DAOutFrame(1, 0, 4294967296.0f), "#1D02147483647$");
}

// The reading is the four characters after the first STX, whatever they are, and the field must be
// a number as a whole. Stx("12") + "OK" yields the field 1, 2, ETX, O, which gives -1 and not 12.
TEST(Parsers, ADInTakesFourCharactersAfterTheFirstStx) {
  EXPECT_EQ(ParseADInReply(Stx("0512") + "OK"), 512.0f);
  EXPECT_EQ(ParseADInReply("noise" + Stx("4095") + "OK"), 4095.0f);
  EXPECT_EQ(ParseADInReply(Stx(" -12") + "OK"), -12.0f);
  EXPECT_EQ(ParseADInReply(Stx("12") + "OK"), -1.0f);  // the field takes in ETX and O
  EXPECT_EQ(ParseADInReply(Stx("0512") + Stx("0001")), 512.0f);
  // The explicit length 6 keeps the zero byte in the string; without it the constructor would stop
  // there. The literal is split after \x02 because a hex escape would otherwise swallow the digits
  // that follow.
  EXPECT_EQ(ParseADInReply(std::string("\x02"
                                       "05\0"
                                       "9\x03",
                                       6)),
            5.0f);  // up to the zero byte
  // With nothing after the STX the field is empty, and an empty field counts as no number.
  EXPECT_EQ(ParseADInReply("\x02"), -1.0f);
}

// Fields are cut at fixed offsets of four characters from the STX, with no separators, and each is
// parsed on its own: a bad field gives -1 without spoiling the ones before it.
TEST(Parsers, AD8InTakesEightConsecutiveFields) {
  auto values = ParseAD8InReply(Stx("00010002000300040005000600070008") + "OK");
  EXPECT_EQ(values, (std::array<std::int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Where the reply runs out, a field is shorter or empty.
  values = ParseAD8InReply(
      "\x02"
      "000100020003"
      "\x03"
      "OK");
  // After the three good fields the fourth is ETX, O, K, which is no number. The remaining four
  // have no characters left at all. Both kinds read as -1.
  EXPECT_EQ(values, (std::array<std::int32_t, 8>{1, 2, 3, -1, -1, -1, -1, -1}));
  values = ParseAD8InReply(
      "\x02"
      "0001000200030004"
      "0005000600070"
      "8");
  // Thirty characters follow the STX: seven full fields and a last one of just 08, which still
  // reads as 8.
  EXPECT_EQ(values, (std::array<std::int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  values = ParseAD8InReply(
      "\x02"
      "0001000200030004"
      "000500060007"
      "12");
  EXPECT_EQ(values[7], 12);  // a shorter field that is itself a number
}

// Anything but a digit reads as 0, including the ETX that Stx("") leaves in the character's place.
// A returned 0 is therefore either a low input or an unreadable reply.
TEST(Parsers, DigInTakesOneCharacter) {
  EXPECT_EQ(ParseDigInReply(Stx("1")), 1);
  EXPECT_EQ(ParseDigInReply(Stx("0")), 0);
  EXPECT_EQ(ParseDigInReply(Stx("7")), 7);
  EXPECT_EQ(ParseDigInReply(Stx("A")), 0);
  EXPECT_EQ(ParseDigInReply(Stx("")), 0);
  EXPECT_EQ(ParseDigInReply(Stx("12")), 1);
}

// Hexadecimal needs its prefix, $ or 0x. A bare 1F is rejected whole and gives 0, not the 1 it
// starts with. Text that is no number gives 0 here, where the analog parsers give -1.
TEST(Parsers, DigWordTakesTheTextUpToTheEtx) {
  EXPECT_EQ(ParseDigWordReply(Stx("65535")), 65535);
  EXPECT_EQ(ParseDigWordReply(Stx("15")), 15);
  EXPECT_EQ(ParseDigWordReply(Stx("")), 0);
  EXPECT_EQ(ParseDigWordReply(Stx("$FFFF")), 65535);
  EXPECT_EQ(ParseDigWordReply(Stx("0x1F")), 31);
  EXPECT_EQ(ParseDigWordReply(Stx("1F")), 0);
  // The ETX here comes before the STX, so it does not close the field.
  EXPECT_EQ(ParseDigWordReply("\x03"
                              "\x02"
                              "12"),
            0);  // no ETX after the STX
  // The first ETX after the STX closes the field, so the 34 and the second ETX are ignored.
  EXPECT_EQ(ParseDigWordReply("\x02"
                              "12"
                              "\x03"
                              "34"
                              "\x03"),
            12);
}

// Each operation against a scripted line: frame, stop marker, reading, and
// whether the result asks the C interface to invalidate the caller's address.
class OperationTest : public ::testing::Test {
 protected:
  // Queues the reply to the next frame written, so it has to be called before the operation. Each
  // chunk is a delay in milliseconds after that write and the bytes that then arrive.
  void Reply(std::vector<Chunk> chunks) { scripted.line().ReplyToNextWrite(std::move(chunks)); }
  // GoogleTest builds a new fixture object for each test, so no queued reply or written frame
  // carries over from one test to another.
  ScriptedPort scripted;
};

TEST_F(OperationTest, ADInReturnsTheReadingAsFloat) {
  Reply({{5, Stx("0512") + "OK"}});
  const Result<float> r = ADIn(scripted.port(), 1, 3);
  EXPECT_EQ(r.status, StatusOk);
  EXPECT_EQ(r.value, 512.0f);
  EXPECT_FALSE(r.address_becomes_invalid());
  EXPECT_EQ(scripted.line().written().back(), "#1A3$");
}

// The value -1 alone does not tell what went wrong, and with StatusOk it can also be a reply that
// was no number. Status, value and address rule are therefore checked separately.
TEST_F(OperationTest, ADInGivesMinusOneOnEveryOtherPath) {
  Reply({{5, "ER"}});
  Result<float> r = ADIn(scripted.port(), 1, 3);
  EXPECT_EQ(r.status, StatusModuleError);
  EXPECT_EQ(r.value, -1.0f);
  EXPECT_TRUE(r.address_becomes_invalid());

  Reply({{5, Stx("12") + "OK"}});  // success, but not a number
  r = ADIn(scripted.port(), 1, 3);
  EXPECT_EQ(r.status, StatusOk);
  EXPECT_EQ(r.value, -1.0f);

  // A port that cannot be opened means no exchange with the module took place, so the address is
  // not held against it and stays valid.
  ScriptedPort closed;
  closed.SetOpenable(false);
  r = ADIn(closed.port(), 4, 3);
  EXPECT_EQ(r.status, StatusPortNotOpen);
  EXPECT_EQ(r.value, -1.0f);
  EXPECT_FALSE(r.address_becomes_invalid());
}

// Leading zeros do not make a field octal: 0123 must read as 123, not 83.
TEST_F(OperationTest, AD8InReturnsEightIntegers) {
  Reply({{5, Stx("01230456078901112222333344445555") + "OK"}});
  const auto r = AD8In(scripted.port(), 1);
  EXPECT_EQ(r.status, StatusOk);
  const std::array<std::int32_t, 8> expected = {123, 456, 789, 111, 2222, 3333, 4444, 5555};
  EXPECT_EQ(r.value, expected);
  EXPECT_EQ(scripted.line().written().back(), "#1L$");

  // No reply is queued for this second call, so the line stays silent and the wait runs out.
  const auto silent = AD8In(scripted.port(), 1);
  EXPECT_EQ(silent.status, StatusNoReply);
  EXPECT_TRUE(silent.address_becomes_invalid());
}

TEST_F(OperationTest, DAOutSucceedsOnOkAnywhere) {
  Reply({{5, "xxOKxx"}});
  EXPECT_EQ(DAOut(scripted.port(), 1, 0, 47.0f).status, StatusOk);
  EXPECT_EQ(scripted.line().written().back(), "#1D00047$");
  Reply({{5, "ER"}});
  const Result<> r = DAOut(scripted.port(), 1, 0, 47.0f);
  EXPECT_EQ(r.status, StatusModuleError);
  EXPECT_TRUE(r.address_becomes_invalid());
}

// These replies are a data block alone. Waiting for an OK after it would turn every successful
// read into a timeout, so the ETX has to end the exchange.
TEST_F(OperationTest, DigitalReadsStopAtEtxWithoutOk) {
  struct Case {
    const char* name;
    // The operations take different numbers of arguments. Wrapping each in a lambda that needs
    // only the port gives the table one common type, and lets the same call be made again for the
    // silent run.
    std::function<Result<std::int32_t>(Port&)> call;
    std::string frame;
    std::string data;
    std::int32_t reading;
  };
  const Case cases[] = {
      {"DigIn", [](Port& p) { return DigIn(p, 1, 5); }, "#1E5$", "1", 1},
      {"DigIn letter", [](Port& p) { return DigIn(p, 1, 5); }, "#1E5$", "A", 0},
      {"DigInExt", [](Port& p) { return DigInExt(p, 1, 2); }, "#1U2$", "1", 1},
      {"Dig4In", [](Port& p) { return Dig4In(p, 1); }, "#1F$", "15", 15},
      {"Dig4In empty", [](Port& p) { return Dig4In(p, 1); }, "#1F$", "", 0},
      {"Dig16In", [](Port& p) { return Dig16In(p, 1); }, "#1V$", "65535", 65535},
  };
  for (const Case& c : cases) {
    // A new port for each case starts its clock at 1000 ms, which the time checks below subtract.
    ScriptedPort port;
    port.line().ReplyToNextWrite({{7, Stx(c.data)}});
    const Result<std::int32_t> r = c.call(port.port());
    EXPECT_EQ(r.status, StatusOk) << c.name;
    EXPECT_EQ(r.value, c.reading) << c.name;
    // The only chunk arrives 7 ms after the write and the clock must stand exactly there. Any wait
    // beyond the ETX would show as a larger number.
    EXPECT_EQ(port.clock().NowMs() - 1000u, 7u) << c.name << ": ends at the ETX";
    EXPECT_EQ(port.line().written().back(), c.frame) << c.name;

    // Silence: the full wait, and the address is to be invalidated.
    const Result<std::int32_t> silent = c.call(port.port());
    EXPECT_EQ(silent.status, StatusNoReply) << c.name;
    EXPECT_TRUE(silent.address_becomes_invalid()) << c.name;
    // The clock was already at 7 ms after the first call. The comparison is strict because a wait
    // ends only once more than the deadline has passed.
    EXPECT_GT(port.clock().NowMs() - 1000u, 7u + ReplyDeadlineMs) << c.name;
  }
}

TEST_F(OperationTest, DigOutSucceedsOnOk) {
  Reply({{5, "OK"}});
  EXPECT_EQ(DigOut(scripted.port(), 1, 18, 0).status, StatusOk);
  EXPECT_EQ(scripted.line().written().back(), "#1C020$");
  Reply({{5, Stx("1")}});  // a data block is no acknowledgement
  // The reply is well formed for a read, yet DigOut looks for OK, so it counts as a bad reply and
  // the address is lost.
  const Result<> r = DigOut(scripted.port(), 1, 7, 1);
  EXPECT_EQ(r.status, StatusBadReply);
  EXPECT_TRUE(r.address_becomes_invalid());
}

// Channels, states and analog values are checked before sending, but the address is not: -1 is
// written into the frame, and the call succeeds if something answers OK.
TEST_F(OperationTest, FrameCarriesTheAddressAsGiven) {
  Reply({{5, "OK"}});
  EXPECT_EQ(DigOut(scripted.port(), -1, 1, 1).status, StatusOk);  // what a failed C call leaves behind
  EXPECT_EQ(scripted.line().written().back(), "#-1S011$");
}

// Arguments whose frame a module would read as another command. The C++
// operations refuse them before the port is even opened; the frame builders,
// which the C interface sends through, still make the frame as it is.
TEST(Refusals, AmbiguousArgumentsAreRefusedWithNothingSent) {
  using testing::Arguments;
  using testing::Op;
  // Fields left out of the arguments keep their defaults, which show in the frames as address 1
  // and, for DigOut, state 1. The first case shows the ambiguity: channel 12 with value 5 gives
  // #2D120005$, the very frame of channel 1 with value 20005.
  const struct Case {
    Op op;
    Arguments arguments;
    std::string refusal;
    std::string frame;  // what the C interface sends
  } cases[] = {
      {Op::DAOut, {.address = 2, .channel = 12, .value = 5}, "analog output channel 12 is outside 0-9", "#2D120005$"},
      {Op::DAOut, {.channel = 10, .value = 5}, "analog output channel 10 is outside 0-9", "#1D100005$"},
      {Op::DAOut, {.channel = -1, .value = 5}, "analog output channel -1 is outside 0-9", "#1D-10005$"},
      {Op::ADIn, {.channel = -1}, "analog input channel -1 is below 0", "#1A-1$"},
      {Op::ADIn, {.channel = INT32_MIN}, "analog input channel -2147483648 is below 0", "#1A-2147483648$"},
      {Op::DigIn, {.channel = -3}, "digital input channel -3 is below 0", "#1E-3$"},
      {Op::DigInExt, {.channel = -3}, "extended digital input channel -3 is below 0", "#1U-3$"},
      {Op::DigOut, {.channel = -1}, "digital output channel -1 is outside 0-115", "#1S-011$"},
      {Op::DigOut, {.channel = 116}, "digital output channel 116 is outside 0-115", "#1C1001$"},
      {Op::DigOut, {.channel = 7, .state = 2}, "digital output state 2 is neither 0 nor 1", "#1S072$"},
      {Op::DigOut, {.channel = 7, .state = 10}, "digital output state 10 is neither 0 nor 1", "#1S0710$"},
      {Op::DigOut, {.channel = 20, .state = -1}, "digital output state -1 is neither 0 nor 1", "#1C04-1$"},
      // An analog value that would go out clamped or as 0 is not what was asked for.
      {Op::DAOut,
       {.channel = 0, .value = 1e12f},
       "analog output value 999999995904 does not fit in 32 bits after rounding "
       "(-2147483648 to 2147483647)",
       "#1D02147483647$"},
      {Op::DAOut,
       {.channel = 0, .value = 2147483648.0f},
       "analog output value 2147483648 does not fit in 32 bits after rounding "
       "(-2147483648 to 2147483647)",
       "#1D02147483647$"},
      {Op::DAOut,
       {.channel = 0, .value = -2147483904.0f},
       "analog output value -2147483904 does not fit in 32 bits after rounding "
       "(-2147483648 to 2147483647)",
       "#1D0-2147483648$"},
      {Op::DAOut,
       {.channel = 0, .value = std::numeric_limits<float>::infinity()},
       "analog output value inf is not a finite number",
       "#1D02147483647$"},
      {Op::DAOut,
       {.channel = 0, .value = std::numeric_limits<float>::quiet_NaN()},
       "analog output value nan is not a finite number",
       "#1D00000$"},
      {Op::DAOut, {.channel = 12, .value = 1e12f}, "analog output channel 12 is outside 0-9", "#1D122147483647$"},
  };
  for (const Case& c : cases) {
    // Several cases share an operation, so the frame is added to tell them apart in a failure
    // message.
    const std::string name = std::string(testing::Name(c.op)) + " " + c.frame;
    // The whole text is compared, so it also fixes the order of the checks: the last case has both
    // a bad channel and a bad value, and the channel is the one named. The value is printed as the
    // float held, which is why 1e12f appears as 999999995904.
    EXPECT_EQ(testing::Refusal(c.op, c.arguments), c.refusal) << name;
    EXPECT_EQ(testing::FrameOf(c.op, c.arguments), c.frame) << name;

    ScriptedPort scripted;
    // A reply stands ready, so a frame that slipped out would be answered and the result could not
    // be blamed on a silent line.
    scripted.line().ReplyToNextWrite({{5, "OK"}});
    const testing::Outcome out = testing::CallCore(scripted.port(), c.op, c.arguments);
    EXPECT_EQ(out.status, StatusInvalidArgument) << name;
    EXPECT_EQ(out.address, c.arguments.address) << name << ": the address stays valid";
    // A refused call still fills in its readings, with the same values as any other failure, so a
    // caller never sees leftovers.
    EXPECT_EQ(out.readings, testing::FailedReadings(c.op)) << name;
    EXPECT_TRUE(scripted.line().written().empty()) << name;
    EXPECT_TRUE(scripted.opens().empty()) << name << ": the port is not even opened";
  }
  EXPECT_EQ(StatusText(StatusInvalidArgument), "invalid argument");
  // Nothing was sent, so a refusal says nothing about the module and must not cost the caller its
  // address.
  EXPECT_FALSE(AddressBecomesInvalid(StatusInvalidArgument));
}

// The limits themselves are taken and sent.
TEST(Refusals, TheLastArgumentsTakenGoOut) {
  using testing::Arguments;
  using testing::Op;
  // The upper DigOut limit follows from the frame: 115 less 16 is 99, the last number that fits
  // the two channel digits after C. DAOut has a single channel digit, hence 9.
  const struct Case {
    Op op;
    Arguments arguments;
    std::string frame;
  } cases[] = {
      {Op::DAOut, {.channel = 0, .value = 5}, "#1D00005$"},
      {Op::DAOut, {.channel = 9, .value = -5}, "#1D9-0005$"},
      {Op::DAOut, {.channel = 0, .value = 2147483520.0f}, "#1D02147483520$"},  // the largest float below 2^31
      {Op::DAOut, {.channel = 0, .value = -2147483648.0f}, "#1D0-2147483648$"},
      {Op::ADIn, {.channel = 0}, "#1A0$"},
      {Op::ADIn, {.channel = INT32_MAX}, "#1A2147483647$"},
      {Op::DigIn, {.channel = 0}, "#1E0$"},
      {Op::DigInExt, {.channel = 99}, "#1U99$"},
      {Op::DigOut, {.channel = 0, .state = 0}, "#1S000$"},
      {Op::DigOut, {.channel = 15, .state = 1}, "#1S151$"},
      {Op::DigOut, {.channel = 16, .state = 0}, "#1C000$"},
      {Op::DigOut, {.channel = 115, .state = 1}, "#1C991$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::Refusal(c.op, c.arguments), "") << c.frame;
    ScriptedPort scripted;
    // Reads need a data block before the OK, writes only the OK. For ADIn the four-character field
    // is then 1, ETX, O, K, which is no number, so only the status is checked and not the reading.
    scripted.line().ReplyToNextWrite({{5, testing::ReadsData(c.op) ? Stx("1") + "OK" : "OK"}});
    EXPECT_EQ(testing::CallCore(scripted.port(), c.op, c.arguments).status, StatusOk) << c.frame;
    // Comparing the whole list, not just its last entry, also proves that one frame went out and
    // no more.
    EXPECT_EQ(scripted.line().written(), std::vector<std::string>{c.frame});
  }
}

// A value as the tool reads it, a double: converted to float as the frame
// would be, and named as typed.
TEST(Refusals, AnalogValueAsTypedIsCheckedAsItsFloat) {
  const std::string range = " does not fit in 32 bits after rounding (-2147483648 to 2147483647)";
  // The limit is judged on the float, not the double. 2147483600 is below 2^31, but its neighbours
  // as floats are 2147483520 and 2147483648, and the nearer one is 2^31, which does not fit.
  // 2147483520.4 goes the other way and is accepted. 1e40 has to be caught before conversion,
  // since converting a double beyond float's range is undefined.
  const struct {
    double value;
    std::string refusal;
  } cases[] = {
      {1e12, "analog output value 1000000000000" + range},
      {1e40, "analog output value 1e+40" + range},               // beyond float: not converted at all
      {2147483600.0, "analog output value 2147483600" + range},  // its float is 2^31
      {-1e300, "analog output value -1e+300" + range},
      {-std::numeric_limits<double>::infinity(), "analog output value -inf is not a finite number"},
      {2147483520.4, ""},
      {-2147483648.0, ""},
      {4095.5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DAOutValueRefusal(c.value), c.refusal) << c.value;
}

// The address is given up only when a frame went out and the answer was missing, malformed or an
// error. Failures on the caller's own side, a closed port or no memory, leave it alone.
TEST(AddressRule, OnlyAFailedExchangeInvalidatesTheAddress) {
  const struct {
    std::int32_t status;
    bool invalid;
  } cases[] = {{StatusOk, false},         {StatusBadReply, true}, {StatusPortNotOpen, false},
               {StatusModuleError, true}, {StatusNoReply, true},  {StatusOutOfMemory, false}};
  for (const auto& c : cases) EXPECT_EQ(AddressBecomesInvalid(c.status), c.invalid) << c.status;
}

}  // namespace
}  // namespace korvane
