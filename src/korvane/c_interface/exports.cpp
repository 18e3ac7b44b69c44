// SPDX-License-Identifier: MIT
// The C interface: the ten exported functions on the one process-wide port.
// Each call holds the process lock for its whole exchange, so calls from
// several host threads never interleave on the line, and no C++ exception
// ever leaves through this boundary. This is the one place where a failed
// exchange sets the caller's address variable to -1. The channel operations
// send every argument as it is (korvane::unchecked): a host gets the frames
// it has always got, even those the C++ operations refuse; only a null
// pointer is refused, with StatusInvalidArgument before anything is done.
//
// A line belongs to the process that opened it. A process forked from it
// inherits the port state as memory only: its line, lock and trace are the
// parent's, so the child gives up its copy of the descriptor at the fork
// and makes a state of its own, with the remembered numbers, at its first
// call; nothing it does reaches the parent's line.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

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
#if !defined(_WIN32)
  pid_t owner = ::getpid();  // the process whose state this is
#endif
};

// True when `state` was made by this process, not inherited through fork.
bool OwnedHere(const PortState& state) noexcept {
#if defined(_WIN32)
  (void)state;
  return true;
#else
  return state.owner == ::getpid();
#endif
}

// The state, made by the first call and never destroyed by the C++ runtime:
// only the library's unload (ReleasePortOnUnload) closes the port and frees
// it, at a moment when no call is running.
std::atomic<PortState*> made_state{nullptr};

// The state this process inherited through fork, given up but kept: its
// locks may be held by threads that do not exist here, so it is never
// destroyed.
std::atomic<PortState*> forsaken_state{nullptr};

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
  while (state == nullptr || !OwnedHere(*state)) {
    // Two first calls at once may both make one; the one stored first is
    // kept. One inherited from the parent process leaves its numbers to the
    // new one and is kept aside (forsaken_state): its lock may be held by a
    // thread that does not exist here, and its line is the parent's.
    auto made = std::make_unique<PortState>();
    if (state != nullptr) made->port.Remember(state->port.number(), state->port.baud());
    PortState* const inherited = state;
    if (made_state.compare_exchange_strong(state, made.get())) {
      if (inherited != nullptr) {
        inherited->port.ForsakeInheritedLine();
        forsaken_state.store(inherited);
      }
      return *made.release();
    }
  }
  return *state;
}

// A status for a call refused before it started (a null pointer), traced.
std::int32_t Refused(std::string_view name, std::int32_t status) noexcept {
  try {
    PortState& state = State();
    korvane::CallTrace trace(state.trace.get(), name);
    trace.Done(status);
  } catch (...) {
    // The refusal stands without its trace line.
  }
  return status;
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
  if (state == nullptr) return;
  if (!OwnedHere(*state)) {
    // The parent's line: only this process's copy of the descriptor goes.
    state->port.ForsakeInheritedLine();
    return;
  }
  if (!state->lock.try_lock()) return;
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

// In the child of a fork, which has only the forking thread: no call is
// running, and the inherited line's descriptor goes at once, so that a
// child which never calls the library still lets the parent reopen its
// port (the lock on the device is held while any copy is open).
static void ForsakeInheritedPort() noexcept {
  calls_running.store(0);
  if (PortState* state = made_state.load(); state != nullptr && !OwnedHere(*state)) state->port.ForsakeInheritedLine();
}

__attribute__((constructor)) static void ForsakePortInForkedChildren() {
  (void)::pthread_atfork(nullptr, nullptr, ForsakeInheritedPort);  // without it, the first call does it
}
#endif

extern "C" {

KORVANE_API std::int32_t KORVANE_CALL InitPort(std::int32_t Port, std::int32_t Baud) {
  return Serialised("InitPort", [&](korvane::Port& port) { return port.InitPort(Port, Baud); });
}

KORVANE_API std::int32_t KORVANE_CALL ClosePort(void) {
  return Serialised("ClosePort", [](korvane::Port& port) { return port.ClosePort(); });
}

KORVANE_API std::int32_t KORVANE_CALL ADIn(std::int32_t* Address, std::int32_t Channel, float* Value) {
  if (Address == nullptr || Value == nullptr) return Refused("ADIn", StatusInvalidArgument);
  *Value = -1.0f;  // on every path, also when the call cannot even start
  return ChannelCall("ADIn", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::ADIn(port, address, Channel), [&](float value) { *Value = value; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL AD8In(std::int32_t* Address, std::int32_t Values[8]) {
  if (Address == nullptr || Values == nullptr) return Refused("AD8In", StatusInvalidArgument);
  return ChannelCall("AD8In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::AD8In(port, address), [&](const std::array<std::int32_t, 8>& values) {
      for (std::size_t i = 0; i < values.size(); ++i) Values[i] = values[i];
    });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DAOut(std::int32_t* Address, std::int32_t Channel, float Value) {
  if (Address == nullptr) return Refused("DAOut", StatusInvalidArgument);
  return ChannelCall("DAOut", Address, [&](korvane::Port& port, std::int32_t address) {
    return korvane::unchecked::DAOut(port, address, Channel, Value);
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigIn(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  if (Address == nullptr || State == nullptr) return Refused("DigIn", StatusInvalidArgument);
  return ChannelCall("DigIn", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::DigIn(port, address, Channel), [&](std::int32_t state) { *State = state; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigInExt(std::int32_t* Address, std::int32_t Channel, std::int32_t* State) {
  if (Address == nullptr || State == nullptr) return Refused("DigInExt", StatusInvalidArgument);
  return ChannelCall("DigInExt", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::unchecked::DigInExt(port, address, Channel), [&](std::int32_t state) { *State = state; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL Dig4In(std::int32_t* Address, std::int32_t* Bits) {
  if (Address == nullptr || Bits == nullptr) return Refused("Dig4In", StatusInvalidArgument);
  return ChannelCall("Dig4In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::Dig4In(port, address), [&](std::int32_t bits) { *Bits = bits; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL Dig16In(std::int32_t* Address, std::int32_t* Bits) {
  if (Address == nullptr || Bits == nullptr) return Refused("Dig16In", StatusInvalidArgument);
  return ChannelCall("Dig16In", Address, [&](korvane::Port& port, std::int32_t address) {
    return Keep(korvane::Dig16In(port, address), [&](std::int32_t bits) { *Bits = bits; });
  });
}

KORVANE_API std::int32_t KORVANE_CALL DigOut(std::int32_t* Address, std::int32_t Channel, std::int32_t State) {
  if (Address == nullptr) return Refused("DigOut", StatusInvalidArgument);
  return ChannelCall("DigOut", Address, [&](korvane::Port& port, std::int32_t address) {
    return korvane::unchecked::DigOut(port, address, Channel, State);
  });
}

}  // extern "C"
