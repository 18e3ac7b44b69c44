// SPDX-License-Identifier: MIT
#include "common/timestamp.h"

#include <cstdio>
#include <ctime>

namespace korvane::cli {

std::string IsoTimestamp(std::chrono::system_clock::time_point when) {
  // Whole seconds rounded down, so that a time before 1970 keeps its
  // milliseconds between 0 and 999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  const std::time_t time = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &time);
#else
  gmtime_r(&time, &utc);
#endif
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

}  // namespace korvane::cli
