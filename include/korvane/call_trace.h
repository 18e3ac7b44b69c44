// SPDX-License-Identifier: MIT
// The trace of whole calls: one line per finished channel operation on the
// trace log of its port (lines/trace.h), with its status in words.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "korvane/lines/trace.h"

namespace korvane {

// "OPERATION: status S (WORDS), N us" on `log`, the words naming the device
// the log was given (TraceLog::SetDevice) where the status is about it.
void LogCall(TraceLog& log, std::string_view operation, std::int32_t status,
             std::chrono::microseconds duration) noexcept;

// Times one call and logs it when it ends, if there is a log.
class CallTrace {
 public:
  CallTrace(TraceLog* log, std::string_view operation) noexcept
      : log_(log), operation_(operation), start_(std::chrono::steady_clock::now()) {}
  void Done(std::int32_t status) noexcept {
    if (log_ != nullptr)
      LogCall(*log_, operation_, status,
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_));
  }

 private:
  TraceLog* log_;
  std::string_view operation_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace korvane
