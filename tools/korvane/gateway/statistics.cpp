// SPDX-License-Identifier: MIT
#include "gateway/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/version.h"

namespace korvane::cli::serve {
namespace figures {
namespace {

// Counts what happens on the gateway's lines and hands out copies as a Snapshot. Observer calls
// such as Exchange, Reading and Output find their line by its place and update it under that
// line's own mutex, so lines do not wait for each other. The layout lock guards the list of lines:
// AddLine takes it exclusively, Find and Snapshot share it. Totals are kept in figures and recent
// activity in rings of time slots, from which Snapshot works out rates and quantiles.
// Reconfiguring carries counts over by module address and operation.
struct Code {
  std::uint8_t code;
  std::string_view key;
};

// The order fixes the indexes: 0x0F is at 6, for instance. The table is one short of FunctionKinds
// because the last index stands for functions not listed, which IndexOf reports as N.
constexpr Code Functions[FunctionKinds - 1] = {
    {0x01, "read_coils"},           {0x02, "read_discrete_inputs"},     {0x03, "read_holding_registers"},
    {0x04, "read_input_registers"}, {0x05, "write_single_coil"},        {0x06, "write_single_register"},
    {0x0F, "write_multiple_coils"}, {0x10, "write_multiple_registers"},
};

// Code 0 has a row of its own, so a request answered without an exception is counted as "none". A
// code without a row, such as 0x05, falls to the last index, "other".
constexpr Code Exceptions[ExceptionKinds - 1] = {
    {0x00, "none"},
    {0x01, "illegal_function"},
    {0x02, "illegal_data_address"},
    {0x03, "illegal_data_value"},
    {0x04, "server_device_failure"},
    {0x06, "server_device_busy"},
    {0x0A, "gateway_path_unavailable"},
    {0x0B, "gateway_target_failed"},
};

template <std::size_t N>
std::size_t IndexOf(const Code (&table)[N], std::uint8_t code) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].code == code) return i;
  }
  return N;  // "other"
}

}  // namespace

// A status that the table does not list shares the last place, StatusKinds - 1, so the result can
// index an array of StatusKinds.
std::size_t StatusIndex(std::int32_t status) {
  for (std::size_t i = 0; i < std::size(korvane::Statuses); ++i) {
    if (korvane::Statuses[i].code == status) return i;
  }
  return StatusKinds - 1;
}

std::string_view StatusKey(std::size_t index) {
  return index < std::size(korvane::Statuses) ? korvane::Statuses[index].key : korvane::UnknownStatus.key;
}

std::string_view SourceKey(std::size_t source) {
  constexpr std::string_view Keys[SourceKinds] = {"mqtt", "modbus", "web"};
  return source < SourceKinds ? Keys[source] : "unknown";
}

// Names who asked for an output. The three origins without a source give nullopt, and Output and
// OutputsRefused then count nothing.
std::optional<Source> SourceOf(SetOrigin origin) {
  switch (origin) {
    case SetOrigin::Message:
      return Source::Mqtt;
    case SetOrigin::Modbus:
      return Source::Modbus;
    case SetOrigin::Web:
      return Source::Web;
    case SetOrigin::Safe:
    case SetOrigin::Initial:
    case SetOrigin::Restore:
      return std::nullopt;
  }
  // Reached by a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new origin is not handled.
  return std::nullopt;
}

// Refused is tested first because StatusKey knows statuses alone and would give it another key.
std::string_view ResultKey(std::size_t result) { return result == ResultRefused ? "refused" : StatusKey(result); }

std::size_t FunctionIndex(std::uint8_t function) { return IndexOf(Functions, function); }

std::string_view FunctionKey(std::size_t index) {
  return index < std::size(Functions) ? Functions[index].key : "other";
}

std::size_t ExceptionIndex(std::uint8_t exception) { return IndexOf(Exceptions, exception); }

std::string_view ExceptionKey(std::size_t index) {
  return index < std::size(Exceptions) ? Exceptions[index].key : "other";
}

// Bounds go 1, 2, 5, 10, 20, 50 ms and so on, and end with the timeout itself, in seconds. A
// timeout of 30 ms gives 0.001, 0.002, 0.005, 0.01, 0.02, 0.03, as long as MostBuckets leaves room
// for them.
std::vector<double> BucketBounds(std::uint32_t timeout_ms) {
  // In whole milliseconds divided once, so that each bound is the double
  // nearest its decimal and `le` reads "0.005".
  std::vector<double> bounds;
  constexpr std::uint64_t Steps[] = {1, 2, 5};
  // Needs no end condition: the steps grow past any 32-bit timeout long before 64 bits overflow.
  for (std::uint64_t decade = 1;; decade *= 10) {
    for (const std::uint64_t step : Steps) {
      const std::uint64_t bound_ms = step * decade;
      // With >= a timeout that is itself a step, such as 500 ms, is listed once. When one place is
      // left the timeout takes it, so the list holds at most MostBuckets bounds and still ends
      // with the timeout.
      if (bound_ms >= timeout_ms || bounds.size() == MostBuckets - 1) {
        bounds.push_back(static_cast<double>(timeout_ms) / 1000.0);
        return bounds;
      }
      bounds.push_back(static_cast<double>(bound_ms) / 1000.0);
    }
  }
}

}  // namespace figures

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// op_at has this many places and is indexed by the Op's value with no range check, so an Op of
// value 8 or more needs this raised.
constexpr std::size_t OpCount = 8;  // korvane::Op's values
constexpr std::size_t AddressCount = 256;

std::size_t OpIndex(korvane::Op op) { return static_cast<std::size_t>(op); }

// Fixed slots of a window: slot `number` (time since the start over the
// slot's width) lives at number % N until a later number takes its place.
template <typename Slot, std::size_t N>
class Ring {
 public:
  Ring() { numbers_.fill(Never); }
  // The slot for `number`, emptied first if it still holds another number's counts. With N = 4,
  // number 5 lives at index 1 and pushes out number 1. Numbers must not be negative, or the index
  // would be wrong.
  Slot& At(std::int64_t number) {
    const std::size_t i = static_cast<std::size_t>(number % static_cast<std::int64_t>(N));
    if (numbers_[i] != number) {
      slots_[i] = Slot{};
      numbers_[i] = number;
    }
    return slots_[i];
  }
  // Calls `f` with each slot of the N up to `number`.
  template <typename F>
  void Recent(std::int64_t number, F&& f) const {
    // Old slots are passed over rather than cleared, since a quiet stretch leaves them in place.
    // With N = 4 and number 9, slots 6 to 9 are taken and one still holding 3 is not.
    for (std::size_t i = 0; i < N; ++i) {
      if (numbers_[i] <= number && numbers_[i] > number - static_cast<std::int64_t>(N)) f(slots_[i]);
    }
  }

 private:
  // The lowest value lies outside the window of any slot number, so an unused slot is not taken
  // for slot 0.
  static constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::min();
  std::array<Slot, N> slots_{};
  std::array<std::int64_t, N> numbers_{};
};

// Counts of one slot: what a slot of a window may hold is bounded by its
// width (at most some 10^4 exchanges a second on a line), and a count that
// reaches the top stays there.
using Count16 = std::uint16_t;
// Stops at 65535: wrapping round to 0 would make the busiest slot look idle.
void Bump(Count16& count) {
  if (count < std::numeric_limits<Count16>::max()) ++count;
}

struct RateSlot {
  std::uint64_t exchanges = 0;
  std::int64_t busy_ns = 0;
};
using ReplySlot = std::array<Count16, Statistics::ReplyBins>;
using HourCounts = std::array<Count16, figures::StatusKinds>;

// Four bins to each doubling of ReplyBinFloor. Twice the floor falls in bin 4, three times in bin
// 6 (4 * 1.58 = 6.3), and whatever lies beyond the last bin is counted there.
std::size_t ReplyBin(nanoseconds duration) {
  const double ratio =
      static_cast<double>(duration.count()) / static_cast<double>(nanoseconds(Statistics::ReplyBinFloor).count());
  // Without this a duration below the floor would have a negative logarithm, or minus infinity for
  // 0, and converting that to size_t is undefined.
  if (ratio < 1) return 0;
  const auto bin = static_cast<std::size_t>(4 * std::log2(ratio));
  return std::min(bin, Statistics::ReplyBins - 1);
}

// The middle of a bin (geometric), in seconds.
double ReplyBinValue(std::size_t bin) {
  // Half a bin is added in the exponent: bin 4 runs from 2 to 2.38 times the floor and reads as
  // 2.18 times. A quantile is therefore a bin's middle and not a measured time.
  return std::chrono::duration<double>(Statistics::ReplyBinFloor).count() *
         std::exp2((static_cast<double>(bin) + 0.5) / 4);
}

// The nearest-rank `q` quantile of the counts in `bins`.
std::optional<double> Quantile(const std::array<std::uint64_t, Statistics::ReplyBins>& bins, std::uint64_t total,
                               double q) {
  if (total == 0) return std::nullopt;
  // The rank counts from 1: of 10 replies the 0.5 quantile is the 5th and the 0.95 quantile the
  // 10th (9.5 rounded up). The lower limit of 1 keeps a tiny q from matching an empty first bin.
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < bins.size(); ++b) {
    seen += bins[b];
    if (seen >= rank) return ReplyBinValue(b);
  }
  // Taken when the counts add up to less than the rank, which Snapshot avoids by summing `total`
  // from the same bins.
  return ReplyBinValue(bins.size() - 1);
}

// Any other status counts as an answer, errors included.
bool Answered(std::int32_t status) { return status != StatusNoReply && status != StatusPortNotOpen; }

}  // namespace

// A channel's place in the line's figures.channels and its conversion to units.
struct ChannelSlot {
  // An index and not a pointer, because figures.channels grows while the slots are being made.
  std::size_t at;
  Scaling scaling;  // exact: the description's without its rounding
  bool described;
};

// What is known of one module. Take moves the whole state to the new layout, so the counts and
// both windows survive a reconfiguration as long as the address stays.
struct ModuleState {
  figures::Module figures;                    // the part kept since the start
  std::vector<ChannelSlot> channels;          // KeepChannels'
  std::array<std::int16_t, OpCount> op_at{};  // in figures.operations, -1: not configured
  Ring<ReplySlot, Statistics::MinuteSlots> replies;
  Ring<HourCounts, Statistics::HourSlots> hour;
};

// The mutex guards all the other members. It also makes the type immovable, which is why lines_
// holds these through unique_ptr.
struct Statistics::LineState {
  mutable std::mutex mutex;
  figures::Line figures;  // the part kept since the start; its modules are filled in by Snapshot
  std::vector<ModuleState> modules;
  // The place in `modules` for each address, -1 for none. The initial zeros would read as place 0,
  // so Begin fills in -1 before the state is used.
  std::array<std::int16_t, AddressCount> module_at{};
  std::optional<bool> open;  // unknown until the line's first open
  // Whole nanoseconds, so that adding short exchanges to a large total loses nothing; Snapshot
  // turns them into seconds.
  std::int64_t busy_ns = 0;
  Ring<RateSlot, MinuteSlots> rate;

  // The pointer leads into `modules`, which Take and Reconfigure replace, so use it only while
  // holding the mutex. Null for an address out of range or not configured.
  ModuleState* Module(std::int32_t address) {
    if (address < 0 || address >= static_cast<std::int32_t>(AddressCount)) return nullptr;
    const int at = module_at[static_cast<std::size_t>(address)];
    return at < 0 ? nullptr : &modules[static_cast<std::size_t>(at)];
  }
  // The modules as `line` configures them, by address: those it had keep
  // their state and counts.
  void Take(const LineConfig& line);
  // Each configured channel's value (KeepChannels), none known yet.
  void TakeChannels(const LineConfig& line);
  // Everything as for a line that starts from nothing with `line`.
  void Begin(const LineConfig& line);
};

namespace {

// The operations a module's exchanges can be: its reads, and its outputs
// when sets or its own plan write them.
std::vector<korvane::Op> ModuleOps(const ModuleConfig& module) {
  std::vector<korvane::Op> ops;
  const auto add = [&ops](korvane::Op op) {
    // Each operation is listed once, because op_at has a single place per Op.
    if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.push_back(op);
  };
  for (const Read& read : module.reads) add(read.op);
  const auto writes = [&module](bool analog) {
    const auto in = [analog](const std::vector<OutputValue>& values) {
      return std::any_of(values.begin(), values.end(), [analog](const OutputValue& v) { return v.analog == analog; });
    };
    // A plan's values count as well as the listed channels: a module with no aout channels but an
    // analog value in its safe plan still gets DAOut.
    return !(analog ? module.aout_channels : module.dout_channels).empty() || in(module.plan.safe) ||
           in(module.plan.initial);
  };
  if (writes(true)) add(korvane::Op::DAOut);
  if (writes(false)) add(korvane::Op::DigOut);
  return ops;
}

}  // namespace

namespace {

// The module's operations as `module` configures them; the counts of those
// it had already stay.
void SetOperations(ModuleState& m, const ModuleConfig& module) {
  // The old list is set aside and searched by operation, since places may shift: a module that had
  // two operations and keeps the second finds it at place 0 with its counts. An operation that is
  // dropped loses its counts and starts from zero if it comes back.
  std::vector<figures::Operation> had = std::move(m.figures.operations);
  m.figures.operations.clear();
  m.op_at.fill(-1);
  for (const korvane::Op op : ModuleOps(module)) {
    m.op_at[OpIndex(op)] = static_cast<std::int16_t>(m.figures.operations.size());
    const auto kept = std::find_if(had.begin(), had.end(), [op](const figures::Operation& o) { return o.op == op; });
    m.figures.operations.push_back(kept != had.end() ? *kept : figures::Operation{op, {}, {}, 0, 0});
  }
}

}  // namespace

void Statistics::LineState::Take(const LineConfig& line) {
  std::vector<ModuleState> had = std::move(modules);
  // Copied because module_at is refilled while the new list is built, and the old places are still
  // needed to find each module's earlier state.
  const std::array<std::int16_t, AddressCount> had_at = module_at;
  modules.clear();
  modules.reserve(line.modules.size());
  module_at.fill(-1);
  for (const ModuleConfig& module : line.modules) {
    // A module with an address outside 0 to 255 is still listed but has no entry in module_at, so
    // Module does not find it and nothing is counted for it.
    const bool known = module.address >= 0 && module.address < static_cast<std::int32_t>(AddressCount);
    const int was = known ? had_at[static_cast<std::size_t>(module.address)] : -1;
    ModuleState m = was >= 0 ? std::move(had[static_cast<std::size_t>(was)]) : ModuleState{};
    m.figures.address = module.address;
    // These slots index the line's figures.channels as it was laid out before; TakeChannels makes
    // new ones where channel values are kept.
    m.channels.clear();
    SetOperations(m, module);
    if (known) module_at[static_cast<std::size_t>(module.address)] = static_cast<std::int16_t>(modules.size());
    modules.push_back(std::move(m));
  }
}

void Statistics::LineState::Begin(const LineConfig& line) {
  figures = figures::Line{};
  figures.name = line.name;
  figures.device = line.device;
  figures.bounds = figures::BucketBounds(line.timeout_ms);
  figures.modbus = !line.modbus.empty();
  modules.clear();
  module_at.fill(-1);
  open.reset();
  busy_ns = 0;
  rate = Ring<RateSlot, MinuteSlots>{};
  // Comes last: with modules and module_at emptied above, each module starts from nothing instead
  // of taking over the state of the place's former line.
  Take(line);
}

Statistics::Statistics(const Config& config, Clock clock) : clock_(std::move(clock)) {
  // Slot numbers and the uptime are measured from here. Time() uses clock_, which the initializer
  // list has already set.
  start_ = Time();
  for (const LineConfig& line : config.lines) {
    auto state = std::make_unique<LineState>();
    state->Begin(line);
    // Lines take their places in the configuration's order, and that place is the `line` the other
    // calls are given.
    lines_.push_back(std::move(state));
  }
}

// Defined here because LineState is complete only in this file, and destroying the unique_ptrs
// needs the complete type.
Statistics::~Statistics() = default;

namespace {

struct ConfiguredChannel {
  std::string_view op;
  std::int32_t channel;
};

// Every channel a module's reads and outputs give a reading of, in the
// observers' terms: ain8 is eight "ain" channels, a word read one of channel -1.
std::vector<ConfiguredChannel> ChannelsOf(const ModuleConfig& module) {
  std::vector<ConfiguredChannel> out;
  const auto add = [&out](std::string_view op, std::int32_t channel) {
    for (const ConfiguredChannel& c : out) {
      // Overlapping reads give one entry: an ain8 read beside a read of "ain" channel 3 still
      // makes eight channels and not nine.
      if (c.op == op && c.channel == channel) return;
    }
    out.push_back({op, channel});
  };
  for (const Read& read : module.reads) {
    if (read.op == korvane::Op::AD8In) {
      for (std::int32_t c = 0; c < 8; ++c) add(korvane::OperationOf(korvane::Op::ADIn).key, c);
    } else {
      add(read.row().key, read.channel);
    }
  }
  for (const std::int32_t c : module.aout_channels) add(AoutKey(), c);
  for (const std::int32_t c : module.dout_channels) add(DoutKey(), c);
  return out;
}

}  // namespace

void Statistics::LineState::TakeChannels(const LineConfig& line) {
  figures.channels.clear();
  for (ModuleState& m : modules) m.channels.clear();
  for (const ModuleConfig& module : line.modules) {
    ModuleState* m = Module(module.address);
    // Skips an address that Module does not find, and a repeated address whose channels are
    // already laid out.
    if (m == nullptr || !m->channels.empty()) continue;
    for (const ConfiguredChannel& c : ChannelsOf(module)) {
      const ChannelDescription* d = FindChannel(module, c.op, c.channel);
      Scaling exact = d != nullptr ? d->scaling : Scaling{};
      // Turns off the description's rounding, so the kept value is the exact one.
      exact.precision = -1;
      // Pushed before the channel itself, so that size() is the index the channel is about to get.
      m->channels.push_back({figures.channels.size(), exact, d != nullptr});
      figures.channels.push_back({module.address, c.op, c.channel, d != nullptr ? d->name : std::string(),
                                  d != nullptr ? d->unit : std::string(), std::nullopt});
    }
  }
}

// Turns on the keeping of channel values. Until then modules have no channel slots and Reading
// drops what it is given; afterwards Reconfigure and AddLine lay the channels out too. Lines are
// matched with the configuration by position.
void Statistics::KeepChannels(const Config& config) {
  std::shared_lock<std::shared_mutex> layout(layout_);
  channels_ = true;
  for (std::size_t l = 0; l < lines_.size() && l < config.lines.size(); ++l) {
    std::lock_guard<std::mutex> lock(lines_[l]->mutex);
    lines_[l]->TakeChannels(config.lines[l]);
  }
}

// Gives a line its new configuration, or retires it when `config` is null. A retired line keeps
// its place and totals until AddLine reuses the place, so the other lines' numbers do not shift.
void Statistics::Reconfigure(std::size_t line, const LineConfig* config) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->figures.running = config != nullptr;
  if (config == nullptr) {
    // Freed: a late call for the place finds no module.
    std::vector<ModuleState>().swap(state->modules);
    std::vector<figures::Channel>().swap(state->figures.channels);
    state->module_at.fill(-1);
    return;
  }
  state->figures.device = config->device;
  state->figures.modbus = !config->modbus.empty();
  state->Take(*config);
  // Other bounds: the histograms start again (a counter reset to a scraper).
  std::vector<double> bounds = figures::BucketBounds(config->timeout_ms);
  // Buckets counted against one set of bounds mean nothing under another. The sum and count go
  // with them to stay in step, while the exchanges by status do not depend on the bounds and stay.
  if (bounds != state->figures.bounds) {
    state->figures.bounds = std::move(bounds);
    for (ModuleState& m : state->modules) {
      for (figures::Operation& op : m.figures.operations) {
        op.buckets = {};
        op.seconds = 0;
        op.count = 0;
      }
    }
  }
  // Must follow Take, which empties each module's channel slots.
  if (channels_) state->TakeChannels(*config);
}

// Takes over the first place whose line no longer runs, else appends one, and returns the place
// for the later calls. Reusing places keeps the list from growing with each reload that swaps
// lines.
std::size_t Statistics::AddLine(const LineConfig& config) {
  std::unique_lock<std::shared_mutex> layout(layout_);
  for (std::size_t at = 0; at < lines_.size(); ++at) {
    LineState& state = *lines_[at];
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.figures.running) continue;
    state.Begin(config);
    if (channels_) state.TakeChannels(config);
    return at;
  }
  auto state = std::make_unique<LineState>();
  state->Begin(config);
  if (channels_) state->TakeChannels(config);
  // Growing the vector moves the unique_ptrs but not the LineStates, so a pointer that Find gave
  // out earlier stays good. The exclusive lock keeps readers off the vector meanwhile.
  lines_.push_back(std::move(state));
  return lines_.size() - 1;
}

void Statistics::Reading(std::size_t line, std::int32_t address, std::string_view op, std::int32_t channel,
                         std::int32_t status, double value) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  ModuleState* module = state->Module(address);
  if (module == nullptr) return;
  for (const ChannelSlot& slot : module->channels) {
    figures::Channel& c = state->figures.channels[slot.at];
    if (c.op != op || c.channel != channel) continue;
    // A failed reading clears the value instead of leaving the last good one to pass for current.
    // Without a description the value is kept unscaled.
    c.value =
        status != StatusOk ? std::nullopt : std::optional<double>(slot.described ? slot.scaling.Value(value) : value);
    return;
  }
}

// Both clocks are read together: the steady one for slots and durations, which a change of the
// system time must not disturb, the wall one for timestamps.
Statistics::Now Statistics::Time() const {
  if (clock_) return clock_();
  return {steady_clock::now(), std::chrono::system_clock::now()};
}

// The layout lock is released on return. The pointer outlives it because lines are added or reused
// here but not erased before the destructor. Null for a place that does not exist, which callers
// ignore.
Statistics::LineState* Statistics::Find(std::size_t line) const {
  std::shared_lock<std::shared_mutex> layout(layout_);
  return line < lines_.size() ? lines_[line].get() : nullptr;
}

void Statistics::Exchange(std::size_t line, std::int32_t address, korvane::Op op, std::int32_t status,
                          nanoseconds duration) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  // Read before the line's mutex is taken, so waiting for the lock does not push the exchange into
  // a later slot.
  const Now now = Time();
  const auto since = now.steady - start_.steady;
  // Whole slots since the start, rounded down: if a slot were 5 s wide, 12 s after the start would
  // be slot 2.
  const std::int64_t minute_slot = since / MinuteSlot;
  const std::int64_t hour_slot = since / HourSlot;
  const std::size_t status_at = figures::StatusIndex(status);
  // A negative duration would lower the busy time and the sum of seconds, so it counts as 0.
  duration = std::max(duration, nanoseconds(0));
  std::lock_guard<std::mutex> lock(state->mutex);
  state->busy_ns += duration.count();
  ++state->figures.exchanges;
  RateSlot& rate = state->rate.At(minute_slot);
  ++rate.exchanges;
  rate.busy_ns += duration.count();
  ModuleState* module = state->Module(address);
  // The line's totals and rate are already counted, so an exchange with an address that is not
  // configured still shows there.
  if (module == nullptr) return;
  Bump(module->hour.At(hour_slot)[status_at]);
  // Exchanges without an answer stay out of the reply times, where each would show the wait and
  // not a module's speed. The operation's histogram below does take them in.
  if (Answered(status)) {
    module->figures.last_answer = now.wall;
    Bump(module->replies.At(minute_slot)[ReplyBin(duration)]);
  }
  const int at = module->op_at[OpIndex(op)];
  // The exchange was counted for the module above, but an operation outside its configuration has
  // no figures of its own.
  if (at < 0) return;
  figures::Operation& operation = module->figures.operations[static_cast<std::size_t>(at)];
  ++operation.exchanges[status_at];
  const double seconds = std::chrono::duration<double>(duration).count();
  const auto& bounds = state->figures.bounds;
  // The first bound not below the time: with bounds 0.001, 0.002, 0.005, a time of 0.002 goes to
  // bucket 1 and 0.003 to bucket 2. A time above the last bound gives bounds.size(), so buckets
  // needs one place more than there are bounds. Each bucket holds its own count, not a running
  // sum.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), seconds) - bounds.begin());
  ++operation.buckets[bucket];
  operation.seconds += seconds;
  ++operation.count;
}

void Statistics::Availability(std::size_t line, std::int32_t address, bool up) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  if (ModuleState* module = state->Module(address)) module->figures.up = up;
}

void Statistics::LineOpen(std::size_t line, bool open) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  // A repeated report changes nothing. The first open is no reopening, but a first report of
  // closed is a loss: closed, open, open, closed gives one reopening and two losses.
  if (state->open == open) return;
  if (open && state->open.has_value()) ++state->figures.reopens;
  if (!open) ++state->figures.losses;
  state->open = open;
  state->figures.open = open;
}

void Statistics::Output(std::size_t line, SetOrigin origin, const OutputResult& result) {
  LineState* state = Find(line);
  const auto source = figures::SourceOf(origin);
  if (state == nullptr || !source) return;
  // A reason for refusal outweighs the status, so a refused set is not counted under whatever
  // status the result carries.
  const std::size_t at = !result.refused.empty() ? figures::ResultRefused : figures::StatusIndex(result.status);
  std::lock_guard<std::mutex> lock(state->mutex);
  ++state->figures.outputs[static_cast<std::size_t>(*source)][at];
}

void Statistics::OutputsRefused(std::size_t line, SetOrigin origin, std::size_t count) {
  LineState* state = Find(line);
  const auto source = figures::SourceOf(origin);
  if (state == nullptr || !source) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->figures.outputs[static_cast<std::size_t>(*source)][figures::ResultRefused] += count;
}

void Statistics::ModbusClients(std::size_t line, std::size_t clients) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  // The present number, set and not added to, unlike the counters around it.
  state->figures.modbus_clients = clients;
}

void Statistics::ModbusRequest(std::size_t line, std::uint8_t function, std::uint8_t exception) {
  LineState* state = Find(line);
  if (state == nullptr) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  ++state->figures.modbus_requests[figures::FunctionIndex(function)][figures::ExceptionIndex(exception)];
}

serve::Snapshot Statistics::Snapshot() const {
  const Now now = Time();
  const auto since = now.steady - start_.steady;
  const std::int64_t minute_slot = since / MinuteSlot;
  const std::int64_t hour_slot = since / HourSlot;
  // The minute's window: its full slots and the one in progress, or the
  // time since the start when that is shorter.
  const auto window = std::min<nanoseconds>(since, (MinuteSlots - 1) * MinuteSlot + (since - minute_slot * MinuteSlot));
  const double window_s = std::chrono::duration<double>(window).count();

  serve::Snapshot snapshot;
  snapshot.taken = now.wall;
  snapshot.uptime_s = std::chrono::duration<double>(since).count();
  snapshot.version = std::string(Version());
  // Relaxed is enough, as these two values stand alone and no other data is read on the strength
  // of them.
  snapshot.mqtt_connected = mqtt_connected_.load(std::memory_order_relaxed);
  snapshot.mqtt_published = mqtt_published_.load(std::memory_order_relaxed);
  std::shared_lock<std::shared_mutex> layout(layout_);
  snapshot.lines.reserve(lines_.size());
  for (const auto& state : lines_) {
    // Lines are locked one after another, so the figures agree within a line, while another line
    // may have moved on by the time it is copied.
    std::lock_guard<std::mutex> lock(state->mutex);
    figures::Line line = state->figures;
    line.busy_seconds = std::chrono::duration<double>(nanoseconds(state->busy_ns)).count();
    RateSlot recent;
    state->rate.Recent(minute_slot, [&recent](const RateSlot& slot) {
      recent.exchanges += slot.exchanges;
      recent.busy_ns += slot.busy_ns;
    });
    // A snapshot taken at the very start has a window of 0 and leaves the rates at their defaults
    // instead of dividing by it.
    if (window_s > 0) {
      line.exchanges_per_second = static_cast<double>(recent.exchanges) / window_s;
      // Capped because an exchange's whole duration is booked in one slot, even the part that ran
      // before the window began.
      line.busy_fraction = std::min(1.0, std::chrono::duration<double>(nanoseconds(recent.busy_ns)).count() / window_s);
    }
    line.modules.reserve(state->modules.size());
    for (const ModuleState& m : state->modules) {
      figures::Module module = m.figures;
      // Wider than the slots' 16-bit counts, whose sum over the window may pass 65535.
      std::array<std::uint64_t, ReplyBins> bins{};
      std::uint64_t replies = 0;
      m.replies.Recent(minute_slot, [&](const ReplySlot& slot) {
        for (std::size_t b = 0; b < ReplyBins; ++b) {
          bins[b] += slot[b];
          replies += slot[b];
        }
      });
      // Both quantiles are nullopt when no reply fell in the window.
      module.reply_median_s = Quantile(bins, replies, 0.5);
      module.reply_p95_s = Quantile(bins, replies, 0.95);
      m.hour.Recent(hour_slot, [&module](const HourCounts& slot) {
        for (std::size_t s = 0; s < figures::StatusKinds; ++s) module.last_hour[s] += slot[s];
      });
      line.modules.push_back(std::move(module));
    }
    snapshot.lines.push_back(std::move(line));
  }
  return snapshot;
}

// Estimates the memory from the configuration alone, before a Statistics exists. ModuleOps and
// ChannelsOf are the functions that lay out the real state, so the estimate follows changes to
// them.
std::size_t Statistics::FootprintBytes(const Config& config) {
  std::size_t bytes = sizeof(Statistics);
  for (const LineConfig& line : config.lines) {
    // MostBuckets is the most that BucketBounds returns, so this part holds for any timeout.
    bytes += sizeof(LineState) + line.name.capacity() + line.device.capacity() + figures::MostBuckets * sizeof(double);
    for (const ModuleConfig& module : line.modules) {
      bytes += sizeof(ModuleState) + ModuleOps(module).size() * sizeof(figures::Operation);
      // web.metrics_channels: each channel's latest value and its description's words.
      if (!config.web.metrics_channels) continue;
      for (const ConfiguredChannel& c : ChannelsOf(module)) {
        const ChannelDescription* d = FindChannel(module, c.op, c.channel);
        bytes += sizeof(figures::Channel) + sizeof(ChannelSlot) + (d != nullptr ? d->name.size() + d->unit.size() : 0);
      }
    }
  }
  return bytes;
}

}  // namespace korvane::cli::serve
