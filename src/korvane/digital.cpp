// SPDX-License-Identifier: MIT
#include "korvane/digital.h"

#include "korvane/transaction.h"

namespace korvane {

namespace {

// The four input operations share this path: `op` picks the table row whose frame is sent and
// whose parsing gives the reading. `check` defaults to true, so skipping the refusal has to be
// asked for.
Result<std::int32_t> ReadInput(Port& port, Op op, std::int32_t address, std::int32_t channel, bool check = true) {
  const OpResult r = Perform(port, OperationOf(op), {address, channel, 0.0f, 0}, check);
  return {r.status, static_cast<std::int32_t>(r.values[0])};
}

Result<> RunDigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state, bool check) {
  // The state travels in the fourth field; the float that DAOut fills stays 0 here.
  return {Perform(port, OperationOf(Op::DigOut), {address, channel, 0.0f, state}, check).status};
}

}  // namespace

Result<std::int32_t> DigIn(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, Op::DigIn, address, channel);
}

Result<std::int32_t> DigInExt(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, Op::DigInExt, address, channel);
}

// The 0 only fills the channel field, as the caller has no channel to give.
Result<std::int32_t> Dig4In(Port& port, std::int32_t address) { return ReadInput(port, Op::Dig4In, address, 0); }
Result<std::int32_t> Dig16In(Port& port, std::int32_t address) { return ReadInput(port, Op::Dig16In, address, 0); }

Result<> DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state) {
  return RunDigOut(port, address, channel, state, true);
}

Result<std::int32_t> unchecked::DigIn(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, Op::DigIn, address, channel, false);
}

Result<std::int32_t> unchecked::DigInExt(Port& port, std::int32_t address, std::int32_t channel) {
  return ReadInput(port, Op::DigInExt, address, channel, false);
}

// State 2 goes into the frame from here, while the checked DigOut returns StatusInvalidArgument
// for it without opening the port.
Result<> unchecked::DigOut(Port& port, std::int32_t address, std::int32_t channel, std::int32_t state) {
  return RunDigOut(port, address, channel, state, false);
}

}  // namespace korvane
