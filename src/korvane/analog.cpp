// SPDX-License-Identifier: MIT
#include "korvane/analog.h"

#include "korvane/transaction.h"

namespace korvane {

namespace {

// Both ADIn forms end here and differ only in `check`: with false, a channel that ADInRefusal
// names still goes into the frame.
Result<float> RunADIn(Port& port, std::int32_t address, std::int32_t channel, bool check) {
  const OpResult r = Perform(port, OperationOf(Op::ADIn), {address, channel, 0.0f, 0}, check);
  // After a failure values[0] is the row's failure value, so the -1.0 a caller sees comes from the
  // operation table.
  return {r.status, static_cast<float>(r.values[0])};
}

Result<> RunDAOut(Port& port, std::int32_t address, std::int32_t channel, float value, bool check) {
  return {Perform(port, OperationOf(Op::DAOut), {address, channel, value, 0}, check).status};
}

}  // namespace

Result<float> ADIn(Port& port, std::int32_t address, std::int32_t channel) {
  return RunADIn(port, address, channel, true);
}

Result<> DAOut(Port& port, std::int32_t address, std::int32_t channel, float value) {
  return RunDAOut(port, address, channel, value, true);
}

Result<float> unchecked::ADIn(Port& port, std::int32_t address, std::int32_t channel) {
  return RunADIn(port, address, channel, false);
}

Result<> unchecked::DAOut(Port& port, std::int32_t address, std::int32_t channel, float value) {
  return RunDAOut(port, address, channel, value, false);
}

Result<std::array<std::int32_t, 8>> AD8In(Port& port, std::int32_t address) {
  const OpResult r = Perform(port, OperationOf(Op::AD8In), {address, 0, 0.0f, 0});
  Result<std::array<std::int32_t, 8>> result{r.status, {}};
  // Copies whatever the status is: after a failure the eight elements carry the row's failure
  // value, so a caller must look at the status first.
  for (std::size_t i = 0; i < result.value.size(); ++i) result.value[i] = static_cast<std::int32_t>(r.values[i]);
  return result;
}

}  // namespace korvane
