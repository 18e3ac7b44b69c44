// SPDX-License-Identifier: MIT
#include "gateway/safe_outputs.h"

#include <algorithm>
#include <utility>

#include "korvane/korvane.h"

namespace korvane::cli::serve {
namespace {

// Decides which values a line's outputs must be given and hands them back as requests, without
// writing anything itself. Initial and safe values are also noted as owed on their output. The
// caller reports each write to Written, where an acknowledgement clears the debt; until then
// Answered hands the value out again once its module has been away and returns. Due fires the
// outage conditions and NextDue tells when to ask again. Only the time of the last Modbus request
// is atomic; the other state relies on calls from one thread.
std::string Seconds(std::uint32_t ms) {
  // Whole seconds are shortened and anything else stays exact: 5000 gives "5 s", 1500 gives "1500
  // ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace

const char* CauseOf(SetOrigin origin) {
  switch (origin) {
    case SetOrigin::Safe:
      return "safe_state";
    case SetOrigin::Initial:
      return "initial";
    case SetOrigin::Restore:
      return "restore";
    case SetOrigin::Message:
    case SetOrigin::Modbus:
    case SetOrigin::Web:
      return nullptr;
  }
  return nullptr;
}

SafeOutputs::SafeOutputs(const LineConfig& line, BrokerDownSince broker_down_since, Log log)
    : line_(line), broker_down_since_(std::move(broker_down_since)), log_(std::move(log)) {
  for (const ModuleConfig& config : line_.modules) {
    Module module;
    // Points into line_.modules, so once those are replaced in place, Retake must run before any
    // other method follows this pointer.
    module.config = &config;
    module.address = config.address;
    for (const std::int32_t c : config.aout_channels) module.outputs.push_back({true, c, {}, false, {}});
    for (const std::int32_t c : config.dout_channels) module.outputs.push_back({false, c, {}, false, {}});
    active_ = active_ || !config.plan.empty();
    modules_.push_back(std::move(module));
  }
}

std::vector<SetRequest> SafeOutputs::Retake(const std::vector<std::int32_t>& kept) {
  std::vector<Module> before;
  // The old entries are set aside with config pointers that may no longer be valid, which is why
  // the search below compares their own copy of the address.
  before.swap(modules_);
  // Worked out afresh, since the last module with a plan may have gone.
  active_ = false;
  std::vector<SetRequest> writes;
  for (const ModuleConfig& config : line_.modules) {
    Module module;
    module.config = &config;
    module.address = config.address;
    const bool same = std::find(kept.begin(), kept.end(), config.address) != kept.end();
    const auto old =
        std::find_if(before.begin(), before.end(), [&](const Module& m) { return m.address == config.address; });
    if (same && old != before.end()) {
      // The whole output state moves along, including a write still owed, so a kept module does
      // not lose a pending safe value.
      module.outputs = std::move(old->outputs);
      module.away = old->away;
      module.broker_safe = old->broker_safe;
    } else {
      for (const std::int32_t c : config.aout_channels) module.outputs.push_back({true, c, {}, false, {}});
      for (const std::int32_t c : config.dout_channels) module.outputs.push_back({false, c, {}, false, {}});
    }
    active_ = active_ || !config.plan.empty();
    modules_.push_back(std::move(module));
    // A kept module is already running with its values; writing the initial ones again would
    // overwrite what clients have set since.
    if (same) continue;
    for (const OutputValue& value : config.plan.initial) {
      SetRequest request = Request(modules_.back(), value, SetOrigin::Initial);
      if (Output* output = Find(request.address, value.analog, value.channel)) output->owed = request;
      writes.push_back(request);
    }
  }
  return writes;
}

void SafeOutputs::NoteModbusRequest(Clock::time_point at) {
  // Relaxed order is enough because the number stands alone: no other data is handed to the
  // reading thread through it.
  last_modbus_request_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

SafeOutputs::Output* SafeOutputs::Find(std::int32_t address, bool analog, std::int32_t channel) {
  for (Module& module : modules_) {
    if (module.config->address != address) continue;
    for (Output& output : module.outputs) {
      if (output.analog == analog && output.channel == channel) return &output;
    }
  }
  return nullptr;
}

SetRequest SafeOutputs::Request(const Module& module, const OutputValue& value, SetOrigin origin) const {
  SetRequest request;
  request.address = module.config->address;
  request.analog = value.analog;
  request.channel = value.channel;
  request.value = value.value;
  request.origin = origin;
  return request;
}

std::vector<SetRequest> SafeOutputs::AtStart() {
  std::vector<SetRequest> writes;
  for (Module& module : modules_) {
    for (const OutputValue& value : module.config->plan.initial) {
      SetRequest request = Request(module, value, SetOrigin::Initial);
      // Noted as owed before the write is tried, so a module that is silent at start still gets
      // its value when it answers.
      if (Output* output = Find(request.address, value.analog, value.channel)) output->owed = request;
      writes.push_back(request);
    }
  }
  return writes;
}

template <class Which>
std::vector<SetRequest> SafeOutputs::Safe(Module& module, Which which, const std::string& why) {
  std::vector<SetRequest> writes;
  for (const OutputValue& value : module.config->plan.safe) {
    Output* output = Find(module.config->address, value.analog, value.channel);
    if (output == nullptr || !which(*output)) continue;
    // Ends the Modbus condition for this output until a client writes it again. Without it, Due
    // would send the same safe value on every call during one long silence.
    output->by_modbus = false;
    // Owed until the module takes it, even after it comes back from a power cycle.
    output->owed = Request(module, value, SetOrigin::Safe);
    writes.push_back(*output->owed);
  }
  // With no output chosen, nothing is counted or logged, so Due can ask repeatedly during a
  // silence without filling the log.
  if (writes.empty()) return writes;
  ++safe_states_;
  log_("line " + line_.name + ": module " + std::to_string(module.config->address) + ": " + why + ": " +
       std::to_string(writes.size()) + " output(s) to their safe values (safe state " + std::to_string(safe_states_) +
       " since start)");
  return writes;
}

std::vector<SetRequest> SafeOutputs::Due(Clock::time_point now) {
  std::vector<SetRequest> writes;
  if (!active_) return writes;
  const auto broker_down = broker_down_since_ ? broker_down_since_() : std::nullopt;
  const Clock::rep modbus_count = last_modbus_request_.load(std::memory_order_relaxed);
  const Clock::time_point last_request{Clock::duration(modbus_count)};
  for (Module& module : modules_) {
    const OutputPlan& plan = module.config->plan;
    // A broker that is up rearms the condition for the next outage.
    if (!broker_down) module.broker_safe = false;
    // With broker_lost_ms at 30000 and the broker down since second 100, a call at second 129
    // gives nothing and one at second 130 fires. The flag then holds back later calls in the same
    // outage.
    if (plan.broker_lost_ms && broker_down && !module.broker_safe &&
        now - *broker_down >= std::chrono::milliseconds(*plan.broker_lost_ms)) {
      module.broker_safe = true;
      auto safe = Safe(
          module, [](const Output&) { return true; }, "the broker has been away for " + Seconds(*plan.broker_lost_ms));
      writes.insert(writes.end(), safe.begin(), safe.end());
    }
    // A count of 0 means no request has come yet, so there is no time to measure the silence from.
    if (plan.modbus_silent_ms && modbus_count != 0 &&
        now - last_request >= std::chrono::milliseconds(*plan.modbus_silent_ms)) {
      auto safe = Safe(
          module, [](const Output& o) { return o.by_modbus; },
          "no Modbus request for " + Seconds(*plan.modbus_silent_ms) + " since a client wrote outputs");
      writes.insert(writes.end(), safe.begin(), safe.end());
    }
  }
  return writes;
}

SafeOutputs::Clock::time_point SafeOutputs::NextDue(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  if (!active_) return next;
  const auto broker_down = broker_down_since_ ? broker_down_since_() : std::nullopt;
  const Clock::rep modbus_count = last_modbus_request_.load(std::memory_order_relaxed);
  for (const Module& module : modules_) {
    const OutputPlan& plan = module.config->plan;
    if (plan.broker_lost_ms && broker_down && !module.broker_safe) {
      next = std::min(next, *broker_down + std::chrono::milliseconds(*plan.broker_lost_ms));
    }
    // Only outputs that have a safe value count. Safe never clears by_modbus on one without, so
    // counting it would leave a deadline in the past and have the caller asking again at once,
    // endlessly.
    const bool modbus_written = std::any_of(module.outputs.begin(), module.outputs.end(), [&plan](const Output& o) {
      return o.by_modbus && plan.SafeValue(o.analog, o.channel);
    });
    if (plan.modbus_silent_ms && modbus_count != 0 && modbus_written) {
      next = std::min(
          next, Clock::time_point(Clock::duration(modbus_count)) + std::chrono::milliseconds(*plan.modbus_silent_ms));
    }
  }
  // A deadline already passed is raised to `now`, so the caller never gets a time behind it.
  return std::max(next, now);
}

std::vector<SetRequest> SafeOutputs::AtStop() {
  std::vector<SetRequest> writes;
  for (Module& module : modules_) {
    if (!module.config->plan.on_stop) continue;
    auto safe = Safe(
        module, [](const Output&) { return true; }, "the gateway stops");
    writes.insert(writes.end(), safe.begin(), safe.end());
  }
  return writes;
}

void SafeOutputs::Away(std::int32_t address) {
  for (Module& module : modules_) {
    if (module.config->address == address) module.away = true;
  }
}

void SafeOutputs::LineOpened() {
  // The first open only sets the flag: nothing was lost yet, and the initial values come from
  // AtStart.
  if (!std::exchange(opened_, true)) return;
  for (Module& module : modules_) module.away = true;
}

std::vector<SetRequest> SafeOutputs::Answered(std::int32_t address) {
  std::vector<SetRequest> writes;
  for (Module& module : modules_) {
    // The address is tested first, so only the module that answered has its flag cleared. Later
    // answers give nothing until it is away again.
    if (module.config->address != address || !std::exchange(module.away, false)) continue;
    const OutputPlan& plan = module.config->plan;
    for (Output& output : module.outputs) {
      // An owed write goes before any restore value: with 5 last acknowledged and a safe 0 owed,
      // the module gets 0. It stays owed until Written sees it acknowledged.
      std::optional<SetRequest> write = output.owed;
      if (!write && plan.restore == Restore::Last && output.last) {
        write = Request(module, {output.analog, output.channel, *output.last}, SetOrigin::Restore);
      }
      if (!write && plan.restore == Restore::Initial) {
        for (const OutputValue& value : plan.initial) {
          if (value.analog == output.analog && value.channel == output.channel) {
            write = Request(module, value, SetOrigin::Restore);
          }
        }
      }
      if (write) writes.push_back(*write);
    }
  }
  return writes;
}

void SafeOutputs::Written(const SetRequest& command, std::int32_t status) {
  Output* output = Find(command.address, command.analog, command.channel);
  // A failed write changes nothing: the last value stands and a debt stays for the module's
  // return.
  if (output == nullptr || status != StatusOk) return;
  output->last = command.value;
  // Any acknowledged write from another origin takes the output out of the Modbus silence
  // condition.
  output->by_modbus = command.origin == SetOrigin::Modbus;
  // Acknowledged: nothing is owed any more, whoever set it last.
  output->owed.reset();
}

}  // namespace korvane::cli::serve
