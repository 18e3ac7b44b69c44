// SPDX-License-Identifier: MIT
#include "korvane/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace korvane {
namespace {

// Checks number formatting and parsing against tables of cases, then against each other: what
// FormatNumberText writes, ParseIntOr must read back as the same value. ParseIntOr reports no
// error; text it rejects gives the caller's default, so the tests pass a default that no accepted
// case expects.
struct FormatCase {
  std::int32_t value;
  int min_digits;
  const char* text;
};

// The minimum counts digits and not the sign, so -5 with 4 gives the five characters "-0005". A
// longer number is never cut: 12345 with 4 stays whole.
TEST(FormatNumberText, WritesDecimalWithZeroPaddingBehindTheSign) {
  const FormatCase cases[] = {
      {0, 0, "0"},
      {0, 2, "00"},
      {0, 4, "0000"},
      {7, 0, "7"},
      {7, 2, "07"},
      {47, 4, "0047"},
      {123, 2, "123"},
      {12345, 4, "12345"},
      {-5, 0, "-5"},
      {-5, 4, "-0005"},
      {-1, 2, "-01"},
      {-12345, 4, "-12345"},
      {INT32_MAX, 0, "2147483647"},
      {INT32_MIN, 0, "-2147483648"},
      {INT32_MIN, 4, "-2147483648"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(FormatNumberText(c.value, c.min_digits), c.text) << c.value << " with " << c.min_digits << " digits";
  }
}

struct ParseCase {
  std::string text;
  std::int32_t expected;  // DefaultValue stands for "the default"
};
constexpr std::int32_t DefaultValue = -777;

TEST(ParseIntOr, AcceptsWhatTheGrammarAllows) {
  // Hex is read as a 32-bit pattern and the sign applied afterwards: $FFFFFFFF is -1, so
  // -$FFFFFFFF is 1, and -$80000000 wraps back to INT32_MIN. Decimal has to fit the signed range.
  const ParseCase cases[] = {
      {"12", 12},
      {" 12", 12},
      {"   12", 12},
      {"0012", 12},
      {"+12", 12},
      {"-12", -12},
      {"-0", 0},
      {"0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"00000000000000000012", 12},
      {"$3FF", 1023},
      {"$3ff", 1023},
      {"x1A", 26},
      {"X1a", 26},
      {"0x1A", 26},
      {"0X1A", 26},
      {"-$1", -1},
      {"+$10", 16},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$80000000", INT32_MIN},
      {"-$80000000", INT32_MIN},
      {"$000000000001", 1},            // leading zeros are not significant
      {std::string("12\0zz", 5), 12},  // read up to the first zero byte
      {std::string(" 7\0", 3), 7},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(ParseIntOr(c.text, DefaultValue), c.expected) << '"' << c.text << '"';
}

TEST(ParseIntOr, YieldsTheDefaultForEverythingElse) {
  // Spaces may lead but not trail, and hex digits need a prefix, so "07FF" fails at the F. The
  // case with a zero byte keeps "\0" apart from "12", since "\012" would be one octal escape, and
  // passes its length because a plain literal would end at the zero.
  const std::string cases[] = {
      "",
      "   ",
      "+",
      "-",
      "$",
      "x",
      "0x",
      "-$",
      "- 5",
      "12 ",
      "1 2",
      "\t12",
      "\n12",
      "07FF",
      "12a",
      "++1",
      "+-1",
      "$-5",
      "0x-5",
      "$G",
      "1.5",
      "2147483648",
      "-2147483649",
      "99999999999999999999",
      "$100000000",
      "$123456789",
      std::string("\0"
                  "12",
                  3),
      "\x02"
      "12",
  };
  for (const std::string& text : cases) EXPECT_EQ(ParseIntOr(text, DefaultValue), DefaultValue) << '"' << text << '"';
}

TEST(ParseIntOr, RoundTripsFormattedNumbers) {
  const std::int32_t values[] = {0, 1, -1, 9, 10, 99, -100, 4095, 65535, INT32_MAX, INT32_MIN, INT32_MIN + 1};
  for (std::int32_t v : values) {
    // Width 12 is more than the ten digits of INT32_MIN, so even that value comes back through
    // padding, as "-002147483648".
    for (int digits : {0, 2, 4, 12}) EXPECT_EQ(ParseIntOr(FormatNumberText(v, digits), DefaultValue), v) << v;
  }
}

}  // namespace
}  // namespace korvane
