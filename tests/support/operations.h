// SPDX-License-Identifier: MIT
// The eight channel operations as one table for the tests: their names, the
// frame each sends, where its reply ends, and one call of each, through the
// C++ core (korvane::ADIn ... returning Result<T>) or through the C interface
// (ADIn(&address, ...) on the process-wide port, with its address
// write-back). Both variants report what a caller holds afterwards as an
// Outcome, so that one expectation serves both.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/operations.h"
#include "korvane/port.h"
#include "korvane/result.h"

namespace korvane::testing {

using korvane::Op;

// The operations are the core's table (korvane/operations.h), in its order:
// the exchange fuzzer's corpus picks an operation by its index.
inline const std::vector<Op> AllOps = [] {
  std::vector<Op> ops;
  for (const Operation& row : Operations()) ops.push_back(row.op);
  return ops;
}();
inline const int OpCount = static_cast<int>(Operations().size());

inline const char* Name(Op op) { return OperationOf(op).name.data(); }

// A read succeeds on a data block; DAOut and DigOut on "OK".
inline bool ReadsData(Op op) { return OperationOf(op).reads(); }

// What ends the wait for a reply.
inline std::string_view StopMarker(Op op) { return OperationOf(op).stop_marker; }

// What one call is given. The module-wide reads (AD8In, Dig4In, Dig16In)
// ignore the channel; only DAOut uses `value`, only DigOut `state`.
struct Arguments {
  std::int32_t address = 1;
  std::int32_t channel = 3;
  float value = 6.0f;
  std::int32_t state = 1;

  OpArguments row() const { return {address, channel, value, state}; }
};

// The frame an operation sends.
inline std::string FrameOf(Op op, const Arguments& a = {}) { return OperationOf(op).frame(a.row()); }

// Why the C++ core refuses these arguments for `op` (empty when it takes them).
inline std::string Refusal(Op op, const Arguments& a = {}) { return OperationOf(op).refusal(a.row()); }

// What an output variable holds before the call; the C interface leaves it
// so unless the call succeeds (ADIn's value excepted).
inline constexpr std::int32_t Untouched = -9;

// What the outputs hold after a failed call: ADIn's value -1.0, every other
// output untouched; DAOut and DigOut have none.
inline std::vector<double> FailedReadings(Op op) {
  const Operation& row = OperationOf(op);
  return std::vector<double>(row.readings, op == Op::ADIn ? row.failure_value : Untouched);
}

// What a caller holds after one call.
struct Outcome {
  std::int32_t status = 0;
  std::int32_t address = 0;      // as the call left it
  std::vector<double> readings;  // the output variables; none for DAOut and DigOut
  double seconds = 0;            // how long the call took
};

namespace detail {

template <class Result>
std::vector<double> Readings(Op op, const Result& result) {
  if constexpr (requires { result.value.size(); }) {
    if (!result.ok()) return FailedReadings(op);
    return std::vector<double>(result.value.begin(), result.value.end());
  } else if constexpr (requires { result.value; }) {
    // ADIn's value is -1.0 on every path other than success: the core's own.
    if (!result.ok() && op != Op::ADIn) return FailedReadings(op);
    return {static_cast<double>(result.value)};
  } else {
    return {};
  }
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace detail

// One operation through the C++ core. The core leaves its caller's variables
// alone; the outcome is what the C interface would make of its result: the
// address -1 when the result says so, readings stored on success only.
inline Outcome CallCore(Port& port, Op op, const Arguments& a = {}) {
  const auto start = std::chrono::steady_clock::now();
  Outcome out;
  auto take = [&](const auto& result) {
    out.status = result.status;
    out.address = result.address_becomes_invalid() ? -1 : a.address;
    out.readings = detail::Readings(op, result);
  };
  // Each case calls the public function under test by its name (not Perform
  // with the row): the test checks that function. A new Op without a case
  // does not compile (-Wswitch).
  switch (op) {
    case Op::ADIn:
      take(korvane::ADIn(port, a.address, a.channel));
      break;
    case Op::AD8In:
      take(korvane::AD8In(port, a.address));
      break;
    case Op::DAOut:
      take(korvane::DAOut(port, a.address, a.channel, a.value));
      break;
    case Op::DigIn:
      take(korvane::DigIn(port, a.address, a.channel));
      break;
    case Op::DigInExt:
      take(korvane::DigInExt(port, a.address, a.channel));
      break;
    case Op::Dig4In:
      take(korvane::Dig4In(port, a.address));
      break;
    case Op::Dig16In:
      take(korvane::Dig16In(port, a.address));
      break;
    case Op::DigOut:
      take(korvane::DigOut(port, a.address, a.channel, a.state));
      break;
  }
  out.seconds = detail::SecondsSince(start);
  return out;
}

// One operation through the ten C functions of korvane.h on the process-wide
// port (link libkorvane): the address and the outputs as the call left them.
inline Outcome CallC(Op op, const Arguments& a = {}) {
  const auto start = std::chrono::steady_clock::now();
  Outcome out;
  std::int32_t address = a.address;
  std::int32_t word = Untouched;
  // Each case calls the C export under test by its name (not Perform
  // with the row): the test checks that function. A new Op without a case
  // does not compile (-Wswitch).
  switch (op) {
    case Op::ADIn: {
      float value = Untouched;
      out.status = ::ADIn(&address, a.channel, &value);
      out.readings = {value};
      break;
    }
    case Op::AD8In: {
      std::int32_t values[8] = {Untouched, Untouched, Untouched, Untouched, Untouched, Untouched, Untouched, Untouched};
      out.status = ::AD8In(&address, values);
      out.readings.assign(std::begin(values), std::end(values));
      break;
    }
    case Op::DAOut:
      out.status = ::DAOut(&address, a.channel, a.value);
      break;
    case Op::DigIn:
      out.status = ::DigIn(&address, a.channel, &word);
      break;
    case Op::DigInExt:
      out.status = ::DigInExt(&address, a.channel, &word);
      break;
    case Op::Dig4In:
      out.status = ::Dig4In(&address, &word);
      break;
    case Op::Dig16In:
      out.status = ::Dig16In(&address, &word);
      break;
    case Op::DigOut:
      out.status = ::DigOut(&address, a.channel, a.state);
      break;
  }
  if (ReadsData(op) && op != Op::ADIn && op != Op::AD8In) out.readings = {static_cast<double>(word)};
  out.address = address;
  out.seconds = detail::SecondsSince(start);
  return out;
}

}  // namespace korvane::testing
