// SPDX-License-Identifier: MIT
// The C interface: the ten exported functions on the one process-wide port.
// Each call holds the process lock for its whole exchange, so calls from
// several host threads never interleave on the line, and no C++ exception
// ever leaves through this boundary. This is the one place where a failed
// exchange sets the caller's address variable to -1. The channel operations
// send every argument as it is (korvane::unchecked): a host gets the frames
// it has always got, even those the C++ operations refuse.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "korvane/analog.h"
#include "korvane/c_interface/process_lock.h"
#include "korvane/c_interface/unload.h"
#include "korvane/call_trace.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/lines/trace.h"
#include "korvane/port.h"

namespace {

// The one process-wide port state: the port (its line, the remembered port
// number and baud rate), the lock that serialises every call on it, and the
// trace that $KORVANE_TRACE asked for when the library was first called.
struct PortState {
  std::shared_ptr<korvane::TraceLog> trace = korvane::TraceLog::FromEnvironment();
  korvane::ProcessLock lock;
  korvane::Port port{korvane::TracingOpener(korvane::Port::PortNumberOpener(), trace)};
};

// The state, made by the first call and never destroyed by the C++ runtime:
// only the library's unload (ReleasePortOnUnload) closes the port and frees
// it, at a moment when no call is running.
std::atomic<PortState*> made_state{nullptr};

// Calls between their start and their end, so that an unload never frees the
// state under a call (at process exit other threads may still be calling).
std::atomic<int> calls_running{0};

struct CallRunning {
  CallRunning() noexcept { calls_running.fetch_add(1); }
  ~CallRunning() { calls_running.fetch_sub(1); }
  CallRunning(const CallRunning&) = delete;
  CallRunning& operator=(const CallRunning&) = delete;
};

PortState& State() {
  PortState* state = made_state.load();
  if (state != nullptr) return *state;
  // Two first calls at once may both make one; the one stored first is kept.
  auto made = std::make_unique<PortState>();
  if (made_state.compare_exchange_strong(state, made.get())) return *made.release();
  return *state;
}

// Runs `operation` on the port under the lock; its status, or
// StatusOutOfMemory when memory ran out anywhere on the way.
template <class Operation>
std::int32_t Serialised(std::string_view name, Operation&& operation) noexcept {
  const CallRunning running;
  try {
    PortState& state = State();
    korvane::CallTrace trace(state.trace.get(), name);
    std::int32_t status;
    {
      std::lock_guard<korvane::ProcessLock> hold(state.lock);
      status = operation(state.port);
    }
    trace.Done(status);
    return status;
  } catch (...) {
    // Only a failure to obtain memory can get here.
    return StatusOutOfMemory;
  }
}

// A channel operation: `operation` returns the core's result and stores a
// successful reading itself; a failed exchange sets *address to -1.
template <class Operation>
std::int32_t ChannelCall(std::string_view name, std::int32_t* address, Operation&& operation) noexcept {
  return Serialised(name, [&](korvane::Port& port) {
    const std::int32_t status = operation(port, *address).status;
    if (korvane::AddressBecomesInvalid(status)) *address = -1;
    return status;
  });
}

// Stores a successful reading in the caller's variable and passes the result on.
template <class Result, class Store>
Result Keep(Result result, Store&& store) {
  if (result.ok()) store(result.value);
  return result;
}

}  // namespace

void korvane::ReleasePortOnUnload() noexcept {
  PortState* state = made_state.load();
  if (state == nullptr || !state->lock.try_lock()) return;
  try {
    (void)state->port.ClosePort();
  } catch (...) {
    // Nothing can be reported while the library goes away.
  }
  state->lock.unlock();
  // The state goes with the library, so that loading and unloading it again
  // and again costs no memory; but only when no call is running. A call that
  // starts after the state is taken away makes a new one.
  made_state.store(nullptr);
  if (calls_running.load() == 0) {
    delete state;
  } else {
    PortState* none = nullptr;
    (void)made_state.compare_exchange_strong(none, state);  // else the newer state stays; this one is left
  }
}

#if !defined(_WIN32)
// Runs at dlclose and at process exit alike; at exit the system would close
// the descriptor a moment later anyway, and the lock is only tried, so a
// thread still inside a call at exit cannot hold the exit up.
__attribute__((destructor)) static void ReleasePortAtUnload() { korvane::ReleasePortOnUnload(); }
#endif

extern "C" {

KORVANE_API std::int32_t KORVANE_CALL InitPort(std::int32_t Port, std::int32_t Baud) {
  return Serialised("InitPort", [&](korvane::Port& port) { return port.InitPort(Port, Baud); });
}

KORVANE_API std::int32_t KORVANE_CALL ClosePort(void) {
  return Serialised("ClosePort", [](korvane::Port& port) { return port.ClosePort(); });
}

KORVANE_API std::int32_t KORVANE_CALL ADIn(std::int32_t* Address, std::int32_t Channel, float* Value) {
  *Value = -1.0f;  // on every path, also when the call cannot even start
  return ChannelCall("ADIn", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::ADIn(port, address, Channel), [&](float value) { *Value = value; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL AD8In(std::int32_t* Address, std::int32_t Values[8]) {
  return ChannelCall("AD8In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::AD8In(port, address), [&](const std::array<std::int32_t, 8>& values) {
      for (std::size_t i = 0; i < values.size(); ++i) Values[i] = values[i];
    });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DAOut(std::int32_t* Address, std::int32_t Channel, float Value) {
  return ChannelCall("DAOut", Address, [&](korvane::Port& port, std::int32_t address) {
    return korvane::unchecked::DAOut(port, address, Channel, Value);
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigIn(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  return ChannelCall("DigIn", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::DigIn(port, address, Channel), [&](std::int32_t state) { *State = state; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigInExt(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  return ChannelCall("DigInExt", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::DigInExt(port, address, Channel), [&](std::int32_t state) { *State = state; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL Dig4In(std::int32_t* Address, std::int32_t* Bits) {
  return ChannelCall("Dig4In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::Dig4In(port, address), [&](std::int32_t bits) { *Bits = bits; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL Dig16In(std::int32_t* Address, std::int32_t* Bits) {
  return ChannelCall("Dig16In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::Dig16In(port, address), [&](std::int32_t bits) { *Bits = bits; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigOut(std::int32_t* Address, std::int32_t Channel, std::int32_t State) {
  return ChannelCall("DigOut", Address, [&](korvane::Port& port, std::int32_t address) {
    return korvane::unchecked::DigOut(port, address, Channel, State);
  });
}

}  // extern "C"
