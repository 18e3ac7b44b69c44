// The C interface: the ten exported functions on the one process-wide port.
// Each call holds the process lock for its whole exchange, so calls from
// several host threads never interleave on the line, and no C++ exception
// ever leaves through this boundary.
#include <mutex>
#include <new>

#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/port.h"
#include "korvane/process_lock.h"

namespace {

// The one process-wide port state: the port (its handle, the remembered port
// number and baud rate) and the lock that serialises every call on it.
struct PortState {
  korvane::ProcessLock lock;
  korvane::Port port;
};

PortState& State() {
  // Never destroyed: unloading the library or leaving the process does not
  // close the port behind the host's back (the system closes it at exit).
  static PortState& state = *new PortState;
  return state;
}

template <class Operation>
std::int32_t Serialised(Operation&& operation) noexcept {
  try {
    PortState& state = State();
    std::lock_guard<korvane::ProcessLock> hold(state.lock);
    return operation(state.port);
  } catch (...) {
    // Only a failure to obtain memory can get here.
    return StatusOutOfMemory;
  }
}

}  // namespace

extern "C" {

KORVANE_API std::int32_t KORVANE_CALL InitPort(std::int32_t Port, std::int32_t Baud) {
  return Serialised([&](korvane::Port& port) { return port.InitPort(Port, Baud); });
}

KORVANE_API std::int32_t KORVANE_CALL ClosePort(void) {
  return Serialised([](korvane::Port& port) { return port.ClosePort(); });
}

KORVANE_API std::int32_t KORVANE_CALL ADIn(std::int32_t* Address, std::int32_t Channel, float* Value) {
  *Value = -1.0f;  // on every path, also when the call cannot even start
  return Serialised([&](korvane::Port& port) { return korvane::ADIn(port, *Address, Channel, *Value); });
}

KORVANE_API std::int32_t KORVANE_CALL AD8In(std::int32_t* Address, std::int32_t Values[8]) {
  return Serialised([&](korvane::Port& port) {
    return korvane::AD8In(port, *Address, *reinterpret_cast<std::int32_t(*)[8]>(Values));
  });
}

KORVANE_API std::int32_t KORVANE_CALL DAOut(std::int32_t* Address, std::int32_t Channel, float Value) {
  return Serialised([&](korvane::Port& port) { return korvane::DAOut(port, *Address, Channel, Value); });
}

KORVANE_API std::int32_t KORVANE_CALL DigIn(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  return Serialised([&](korvane::Port& port) { return korvane::DigIn(port, *Address, Channel, *State); });
}

KORVANE_API std::int32_t KORVANE_CALL DigInExt(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  return Serialised([&](korvane::Port& port) { return korvane::DigInExt(port, *Address, Channel, *State); });
}

KORVANE_API std::int32_t KORVANE_CALL Dig4In(std::int32_t* Address, std::int32_t* Bits) {
  return Serialised([&](korvane::Port& port) { return korvane::Dig4In(port, *Address, *Bits); });
}

KORVANE_API std::int32_t KORVANE_CALL Dig16In(std::int32_t* Address, std::int32_t* Bits) {
  return Serialised([&](korvane::Port& port) { return korvane::Dig16In(port, *Address, *Bits); });
}

KORVANE_API std::int32_t KORVANE_CALL DigOut(std::int32_t* Address, std::int32_t Channel, std::int32_t State) {
  return Serialised([&](korvane::Port& port) { return korvane::DigOut(port, *Address, Channel, State); });
}

}  // extern "C"
