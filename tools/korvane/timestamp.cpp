/*
 * Formats a system clock time as UTC text, taking whole seconds and milliseconds from one count.
 */
#include "timestamp.h"

#include <cstdio>
#include <ctime>

namespace korvane::cli {

std::string IsoTimestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  // strftime has no milliseconds, so they are written over its terminator, zero-padded: 7 becomes
  // ".007Z".
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace korvane::cli
