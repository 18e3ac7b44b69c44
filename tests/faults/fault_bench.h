// What the fault tests share: the eight channel operations as one table, the
// readings a default simulated module gives, and a stopwatch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/korvane.hpp"
#include "sim/bus.h"

namespace korvane::faults {

enum class Op { ADIn, AD8In, DAOut, DigIn, DigInExt, Dig4In, Dig16In, DigOut };
inline constexpr Op AllOps[] = {Op::ADIn,   Op::AD8In,  Op::DAOut,   Op::DigIn,
                                Op::DigInExt, Op::Dig4In, Op::Dig16In, Op::DigOut};

// The address and channel every case uses: module 1, channel 3.
inline constexpr std::int32_t Address = 1;
inline constexpr std::int32_t Channel = 3;

inline const char* Name(Op op) {
  switch (op) {
    case Op::ADIn: return "ADIn";
    case Op::AD8In: return "AD8In";
    case Op::DAOut: return "DAOut";
    case Op::DigIn: return "DigIn";
    case Op::DigInExt: return "DigInExt";
    case Op::Dig4In: return "Dig4In";
    case Op::Dig16In: return "Dig16In";
    case Op::DigOut: return "DigOut";
  }
  return "?";
}

// A data command waits for a data block; the others for "OK".
inline bool ReadsData(Op op) { return op != Op::DAOut && op != Op::DigOut; }

// The frame an operation sends to module 1, channel 3 (DAOut 6, DigOut 1).
inline std::string FrameOf(Op op) {
  switch (op) {
    case Op::ADIn: return ADInFrame(Address, Channel);
    case Op::AD8In: return AD8InFrame(Address);
    case Op::DAOut: return DAOutFrame(Address, Channel, 6.0f);
    case Op::DigIn: return DigInFrame(Address, Channel);
    case Op::DigInExt: return DigInExtFrame(Address, Channel);
    case Op::Dig4In: return Dig4InFrame(Address);
    case Op::Dig16In: return Dig16InFrame(Address);
    case Op::DigOut: return DigOutFrame(Address, Channel, 1);
  }
  return {};
}

// What a call leaves in its outputs when it fails: ADIn -1.0, the others untouched.
inline std::vector<double> FailedReadings(Op op) {
  switch (op) {
    case Op::ADIn: return {-1.0};
    case Op::AD8In: return std::vector<double>(8, -9);
    case Op::DAOut:
    case Op::DigOut: return {};
    default: return {-9};
  }
}

struct Outcome {
  std::int32_t status = 0;
  std::int32_t address = 0;          // as the call left it
  std::vector<double> readings;      // empty for DAOut and DigOut
  double seconds = 0;                // how long the call took
};

// Runs one operation on module 1, channel 3, and times it. The outcome is
// what a caller of the C interface would hold afterwards: the address -1
// after a failed exchange, readings stored on success only (ADIn's -1.0 on
// every other path).
inline Outcome Call(Port& port, Op op) {
  Outcome out;
  const auto start = std::chrono::steady_clock::now();
  auto take = [&](const auto& result, std::vector<double> readings) {
    out.status = result.status;
    out.readings = result.ok() ? std::move(readings) : FailedReadings(op);
  };
  switch (op) {
    case Op::ADIn: {
      const auto r = ADIn(port, Address, Channel);
      take(r, {r.value});
      break;
    }
    case Op::AD8In: {
      const auto r = AD8In(port, Address);
      take(r, std::vector<double>(r.value.begin(), r.value.end()));
      break;
    }
    case Op::DAOut: take(DAOut(port, Address, Channel, 6.0f), {}); break;
    case Op::DigIn: {
      const auto r = DigIn(port, Address, Channel);
      take(r, {static_cast<double>(r.value)});
      break;
    }
    case Op::DigInExt: {
      const auto r = DigInExt(port, Address, Channel);
      take(r, {static_cast<double>(r.value)});
      break;
    }
    case Op::Dig4In: {
      const auto r = Dig4In(port, Address);
      take(r, {static_cast<double>(r.value)});
      break;
    }
    case Op::Dig16In: {
      const auto r = Dig16In(port, Address);
      take(r, {static_cast<double>(r.value)});
      break;
    }
    case Op::DigOut: take(DigOut(port, Address, Channel, 1), {}); break;
  }
  out.address = AddressBecomesInvalid(out.status) ? -1 : Address;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// What a call reads from sim::ModuleConfig::Default(1) on success.
inline std::vector<double> DefaultReadings(Op op) {
  switch (op) {
    case Op::ADIn: return {512.0 * Channel};
    case Op::AD8In: return {0, 512, 1024, 1536, 2048, 2560, 3072, 3584};
    case Op::DigIn: return {Channel % 2 == 1 ? 1.0 : 0.0};
    case Op::DigInExt: return {Channel % 2 == 0 ? 1.0 : 0.0};
    case Op::Dig4In: return {5};
    case Op::Dig16In: return {0x1234};
    case Op::DAOut:
    case Op::DigOut: return {};
  }
  return {};
}

// The reply a default module 1 gives to `frame`, fault-free.
inline std::string DefaultReply(const std::string& frame) {
  static sim::ManualClock clock;
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(Address));
  sim::Bus bus(config, clock);
  return bus.Respond(frame);
}

inline std::string OpName(const ::testing::TestParamInfo<Op>& info) { return Name(info.param); }

}  // namespace korvane::faults
