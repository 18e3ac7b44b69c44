// The one time stamp the tool writes: ISO 8601, UTC, milliseconds,
// "2024-05-01T12:00:00.123Z" (the gateway's payloads, watch's rows).
#pragma once

#include <chrono>
#include <string>

namespace korvane::cli {

std::string IsoTimestamp(std::chrono::system_clock::time_point when);

}  // namespace korvane::cli
