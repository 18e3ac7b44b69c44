// SPDX-License-Identifier: MIT
// A line's outputs as the gateway itself looks after them (gateway/output_plan.h):
// what each output was last acknowledged at and who set it, the safe values
// that are due when the controlling system goes away (the broker lost for a
// module's broker_lost time; no Modbus request for its modbus_silent time
// after a client wrote outputs; the gateway stopping), the initial values at
// start, and what a module that comes back after silence or a lost line is
// written before its reads resume. It only says what to write: the line's
// poller writes it, in turns with its polls, and reports what each write gave.
//
// The line's thread calls everything but NoteModbusRequest, which the
// line's Modbus server calls from its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/topics.h"

namespace korvane::cli::serve {

// The "cause" of a confirmation: "safe_state", "initial", "restore"; null
// for a set that a client asked for.
const char* CauseOf(SetOrigin origin);

class SafeOutputs {
 public:
  using Clock = std::chrono::steady_clock;
  // Since when the broker connection is down; nullopt while it is up.
  using BrokerDownSince = std::function<std::optional<Clock::time_point>()>;
  using Log = std::function<void(const std::string& line)>;

  // `line` must outlive it.
  SafeOutputs(const LineConfig& line, BrokerDownSince broker_down_since, Log log);

  // Any module of the line has a plan: without one, none of this does anything.
  bool active() const noexcept { return active_; }

  // A whole Modbus request came, from any client (any thread).
  void NoteModbusRequest(Clock::time_point at = Clock::now());

  // The line's modules changed in place (`line` holds the new ones): each
  // module whose address is in `kept` (the same as before) goes on with what
  // it knew of its outputs; the others start afresh, and their initial
  // values are what comes back, to write before their first polls.
  std::vector<SetRequest> Retake(const std::vector<std::int32_t>& kept);
  // The initial values of every module, to write before the first polls.
  // Those that are not acknowledged are owed: written when the module answers.
  std::vector<SetRequest> AtStart();
  // The safe values due at `now` (each condition once per outage): to go
  // through the line's queue.
  std::vector<SetRequest> Due(Clock::time_point now);
  // The soonest a condition can fall due after `now`; Clock::time_point::max() when none can.
  Clock::time_point NextDue(Clock::time_point now) const;
  // The safe values of every module whose plan names `stop`.
  std::vector<SetRequest> AtStop();

  // The module at `address` went silent, or its line was lost.
  void Away(std::int32_t address);
  // The line was opened. Every open after the first is a line that was lost
  // and is back, even when the port reopened it within one exchange (a
  // device server restarted with its modules): every module was away.
  void LineOpened();
  // The module answered: when it was away, what it is written before its
  // reads resume (its restore values, then what it is owed).
  std::vector<SetRequest> Answered(std::int32_t address);
  // What a write to one of the line's outputs gave: `status` the core's, for
  // `command` (any origin).
  void Written(const SetRequest& command, std::int32_t status);

  // How many times safe values were due since start.
  std::uint64_t safe_states() const noexcept { return safe_states_; }

 private:
  struct Output {
    bool analog = false;
    std::int32_t channel = 0;
    std::optional<double> last;      // the value last acknowledged
    bool by_modbus = false;          // ...and a Modbus client wrote it (not made safe since)
    std::optional<SetRequest> owed;  // a write of the gateway's own that did not get through
  };
  struct Module {
    const ModuleConfig* config = nullptr;
    std::int32_t address = 0;     // config's, readable once config is gone (Retake)
    std::vector<Output> outputs;  // every output it accepts
    bool away = false;
    bool broker_safe = false;  // the safe values of this broker outage are out
  };

  Output* Find(std::int32_t address, bool analog, std::int32_t channel);
  SetRequest Request(const Module& module, const OutputValue& value, SetOrigin origin) const;
  // The safe values of `module`, of those outputs `which` takes.
  template <class Which>
  std::vector<SetRequest> Safe(Module& module, Which which, const std::string& why);

  const LineConfig& line_;
  BrokerDownSince broker_down_since_;
  Log log_;
  bool active_ = false;
  std::vector<Module> modules_;
  std::atomic<Clock::rep> last_modbus_request_{0};  // Clock's count; 0: none yet
  std::uint64_t safe_states_ = 0;
  bool opened_ = false;  // the line was opened once
};

}  // namespace korvane::cli::serve
