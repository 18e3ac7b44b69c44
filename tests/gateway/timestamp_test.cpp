// The time stamp of the gateway's payloads (and watch's rows): UTC, always
// three digits of milliseconds, cut rather than rounded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "timestamp.h"

namespace korvane::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(IsoTimestamp, WritesUtcWithMilliseconds) {
  struct Case {
    std::int64_t ms;  // since the epoch
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1714564800123, "2024-05-01T12:00:00.123Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},  // a leap day's last millisecond
      {1709251200007, "2024-03-01T00:00:00.007Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsoTimestamp(system_clock::time_point(milliseconds(c.ms))), c.text) << c.ms;
  }
  // Below a millisecond is cut.
  EXPECT_EQ(IsoTimestamp(system_clock::time_point(std::chrono::microseconds(1999))), "1970-01-01T00:00:00.001Z");
}

}  // namespace
}  // namespace korvane::cli
