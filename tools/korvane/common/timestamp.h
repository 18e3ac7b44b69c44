// SPDX-License-Identifier: MIT
// The time stamp of the tool's output: ISO 8601, UTC, milliseconds.
#pragma once

#include <chrono>
#include <string>

namespace korvane::cli {

// "2024-05-01T12:34:56.789Z": watch's CSV rows and the gateway's payloads.
std::string IsoTimestamp(std::chrono::system_clock::time_point when);

}  // namespace korvane::cli
