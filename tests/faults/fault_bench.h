// SPDX-License-Identifier: MIT
// What the fault tests share: the operation table of tests/support on module
// 1, channel 3 (DAOut 6, DigOut 1), through the C++ core.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "module_readings.h"
#include "operations.h"

namespace korvane::faults {

using testing::AllOps;
using testing::DefaultReadings;
using testing::DefaultReply;
using testing::FailedReadings;
using testing::FrameOf;
using testing::Name;
using testing::Op;
using testing::Outcome;

// The address and channel every case uses.
inline constexpr std::int32_t Address = testing::Arguments{}.address;
inline constexpr std::int32_t Channel = testing::Arguments{}.channel;

// One operation on module 1, channel 3, timed; the outcome is what a caller of
// the C interface would hold afterwards.
inline Outcome Call(Port& port, Op op) { return testing::CallCore(port, op); }

inline std::string OpName(const ::testing::TestParamInfo<Op>& info) { return Name(info.param); }

}  // namespace korvane::faults
