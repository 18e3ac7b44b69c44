// SPDX-License-Identifier: MIT
// A channel's counts in units and back: the one arithmetic that the tool and
// every front end of the gateway convert with.
#include "common/scaling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvane::cli {
namespace {

const Scaling Boiler{0.025, -50, 1, false};

TEST(Scaling, CountsInUnitsRoundToThePrecision) {
  struct Case {
    Scaling scaling;
    double raw;
    double value;
  };
  const Case cases[] = {
      {Boiler, 1536, -11.6},  // 38.4 - 50 is -11.599999999999994 in binary
      {Boiler, 2000, 0},      // never -0
      {Boiler, 4095, 52.4},   // 52.375: half away from zero
      {Boiler, 4093, 52.3},   // 52.325
      {{0.1, 0, 1, false}, 115, 11.5},
      {{0.01, 0, 1, false}, 115, 1.2},  // 1.15 rounds up as written, not as stored
      {{0.01, 0, 1, false}, -115, -1.2},
      {{2, 1, -1, false}, 3, 7},  // no precision: as computed
      {{1e-3, 0, 6, false}, 1, 0.001},
      {{1, 0, 0, false}, 2.5, 3},
      {{1e300, 0, 2, false}, 1e7, 1e307},  // too large to round: as computed
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(c.scaling.Value(c.raw), c.value) << c.raw << " * " << c.scaling.scale;
    EXPECT_FALSE(std::signbit(c.scaling.Value(c.raw)) && c.value == 0);
  }
}

TEST(Scaling, UnitsBackToTheNearestCount) {
  const Scaling percent{100.0 / 4095, 0, 1, false};  // 0-100 % over 12 bits
  EXPECT_EQ(percent.Raw(37.5), 1536);                // 1535.625
  EXPECT_EQ(percent.Raw(100), 4095);
  EXPECT_EQ(Boiler.Raw(-11.6), 1536);
  const Scaling unrounded{0.025, -50, -1, false};
  EXPECT_EQ(unrounded.Raw(unrounded.Value(1234)), 1234);
  EXPECT_EQ(Scaling{}.Raw(12), 12);
  EXPECT_TRUE(std::isnan(Boiler.Raw(std::numeric_limits<double>::infinity())));
  EXPECT_TRUE(std::isnan(Boiler.Raw(std::nan(""))));
  EXPECT_TRUE(std::isnan(Scaling({1e-300, 0, -1, false}).Raw(1e300)));  // beyond a double
}

TEST(Scaling, InvertTurnsOnAndOffBothWays) {
  const Scaling contact{1, 0, -1, true};
  EXPECT_EQ(contact.Value(1), 0);
  EXPECT_EQ(contact.Value(0), 1);
  EXPECT_EQ(contact.Raw(1), 0);
  EXPECT_EQ(contact.Raw(0), 1);
  EXPECT_FALSE(contact.Identity());
  EXPECT_TRUE(Scaling{}.Identity());
}

TEST(Scaling, NamesWhatCannotConvert) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ScalingProblem(Boiler), "");
  EXPECT_NE(ScalingProblem({0, 0, -1, false}), "");
  EXPECT_NE(ScalingProblem({inf, 0, -1, false}), "");
  EXPECT_NE(ScalingProblem({std::nan(""), 0, -1, false}), "");
  EXPECT_NE(ScalingProblem({1, inf, -1, false}), "");
  EXPECT_NE(ScalingProblem({1, 0, 7, false}), "");
}

}  // namespace
}  // namespace korvane::cli
