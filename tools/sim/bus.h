// SPDX-License-Identifier: MIT
// The simulated modules and the bus they share: pure logic, no I/O.
//
// A Bus holds modules by address. Bus::Answer takes one complete frame
// ("#<address><command><arguments>$") and returns what the bus sends back: the
// reply bytes of the module at that address, or nothing when no module has it.
// Faults (silence, late replies, chunking, noise, "ER" at a rate, hang-ups,
// floods) are plain data here; the bytes they add are in Answer::bytes and the
// timing they ask for is in Answer::delivery, which PlanDelivery turns into a
// schedule for a line.
#pragma once

#include "korvane/lines/trace.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/operations.h"

namespace korvane::sim {

using korvane::ETX;
using korvane::STX;

// Milliseconds since an arbitrary origin: the time that signals follow.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t NowMs() = 0;
};

// std::chrono::steady_clock in milliseconds.
Clock& SteadyClock();

// A clock that moves only when told to: for tests. A test thread may move it
// while a Simulator's thread reads it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) noexcept : now_ms_(start_ms) {}
  std::int64_t NowMs() override { return now_ms_.load(); }
  void Set(std::int64_t ms) noexcept { now_ms_.store(ms); }
  void Advance(std::int64_t ms) noexcept { now_ms_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_ms_;
};

// The counts an analog input reports, written as four digits ("%04d").
inline constexpr std::int32_t MaxCount = 9999;

// One analog input. Time t is milliseconds since the bus started.
struct Signal {
  enum class Kind { Fixed, Ramp, Sine, Noise };
  Kind kind = Kind::Fixed;
  std::int32_t value = 0;         // Fixed: the count. Sine, Noise: the centre.
  std::int32_t low = 0;           // Ramp: the count at the start of a period
  std::int32_t high = 4095;       // Ramp: the count it climbs to
  std::int32_t amplitude = 0;     // Sine: the peak offset; Noise: the largest offset
  std::int64_t period_ms = 1000;  // Ramp, Sine: one period
  std::uint64_t seed = 1;         // Noise: the same seed and time give the same count

  static Signal Fixed(std::int32_t count);
  static Signal Ramp(std::int32_t low, std::int32_t high, std::int64_t period_ms);
  static Signal Sine(std::int32_t centre, std::int32_t amplitude, std::int64_t period_ms);
  static Signal Noise(std::int32_t centre, std::int32_t amplitude, std::uint64_t seed = 1);

  // The count at time t, clamped to 0..MaxCount.
  std::int32_t Sample(std::int64_t t_ms) const;
};

// One digital input: a fixed state, or one that flips every toggle_ms.
struct DigitalSignal {
  bool state = false;          // the state at t = 0
  std::int64_t toggle_ms = 0;  // 0: fixed

  static DigitalSignal Fixed(bool state) { return {state, 0}; }
  static DigitalSignal Toggle(std::int64_t every_ms, bool first = false) { return {first, every_ms}; }
  bool Sample(std::int64_t t_ms) const;
};

// How a module writes its 4-bit and 16-bit words: 10, $A or 0xA.
enum class WordFormat { Decimal, DollarHex, ZeroXHex };

struct WordInput {
  std::uint32_t value = 0;
  WordFormat format = WordFormat::Decimal;
};

// What can go wrong with a module. Every field is off by default. A module's
// own faults and the bus-wide ones add up: a field that a module turns on wins
// over the bus-wide value of that field.
struct Faults {
  bool silent = false;                        // never answers (and does nothing)
  std::int64_t delay_ms = 0;                  // answers this late (after the turnaround)
  std::size_t chunk_bytes = 0;                // sends the reply K bytes at a time...
  std::int64_t chunk_gap_ms = 0;              // ...with this gap between chunks
  bool stray_zero = false;                    // a 0x00 byte before the reply
  std::string garbage{};                      // these bytes before the reply
  double error_rate = 0.0;                    // probability of "ER" instead of the reply
  std::optional<std::size_t> hangup_after{};  // closes the line after N reply bytes
  std::size_t flood_bytes = 0;                // N noise bytes while the host waits

  bool operator==(const Faults&) const = default;
  // `own` on top of `base`, field by field.
  static Faults Merge(const Faults& base, const Faults& own);
};

struct ModuleConfig {
  std::int32_t address = 1;
  std::vector<Signal> analog_inputs{};           // ADIn channels; AD8In needs 8
  std::size_t analog_outputs = 8;                // DAOut channels, at most 8
  std::vector<DigitalSignal> digital_inputs{};   // DigIn channels
  std::vector<DigitalSignal> extended_inputs{};  // DigInExt channels
  WordInput word4{};                             // Dig4In, 0..15
  WordInput word16{};                            // Dig16In, 0..65535
  std::size_t digital_outputs = 32;              // DigOut channels, at most 32
  Faults faults{};                               // this module's own

  // A module with every channel: analog input i fixed at 512 * i, digital
  // input i on when i is odd, extended input i on when i is even, word4 5,
  // word16 4660 (0x1234).
  static ModuleConfig Default(std::int32_t address);
};

inline constexpr std::size_t MaxAnalogOutputs = 8;
inline constexpr std::size_t MaxDigitalOutputs = 32;

class Module {
 public:
  // Clamps the output counts to MaxAnalogOutputs and MaxDigitalOutputs.
  explicit Module(ModuleConfig config);

  std::int32_t address() const noexcept { return config_.address; }
  // Inputs and faults may be changed at any time.
  ModuleConfig& config() noexcept { return config_; }
  const ModuleConfig& config() const noexcept { return config_; }

  // What DAOut and DigOut last set (0 and off at start).
  const std::vector<std::int32_t>& analog_outputs() const noexcept { return analog_out_; }
  const std::vector<bool>& digital_outputs() const noexcept { return digital_out_; }
  std::int32_t analog_output(std::size_t channel) const { return analog_out_.at(channel); }
  bool digital_output(std::size_t channel) const { return digital_out_.at(channel); }

  // Frames this module was addressed by, and those it answered with "ER".
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint64_t errors() const noexcept { return errors_; }

  // The plain reply (no faults) to `command` with `arguments` at time t:
  // the data block, "OK", or "ER" for anything it cannot do. Outputs change
  // only on "OK". `changed`, when given, is set when an output was written.
  std::string Execute(char command, std::string_view arguments, std::int64_t t_ms, bool* changed = nullptr);

 private:
  friend class Bus;
  ModuleConfig config_;
  std::vector<std::int32_t> analog_out_;
  std::vector<bool> digital_out_;
  std::uint64_t frames_ = 0;
  std::uint64_t errors_ = 0;
};

// The timing part of an answer, taken from the module's faults.
struct Delivery {
  std::int64_t delay_ms = 0;
  std::size_t chunk_bytes = 0;
  std::int64_t chunk_gap_ms = 0;
  std::optional<std::size_t> hangup_after{};
  std::size_t flood_bytes = 0;
};

struct Answer {
  std::string bytes{};  // empty: silence
  Delivery delivery{};
  bool changed = false;                   // an output was written
  std::optional<std::int32_t> address{};  // the module that answered, if any
};

// The line between a module and the host.
struct LineTiming {
  std::int32_t baud = 0;           // 0: as fast as the pseudo-terminal goes
  std::int64_t turnaround_ms = 0;  // every reply waits this long first
};

struct BusConfig {
  std::vector<ModuleConfig> modules{};
  Faults faults{};         // bus-wide
  std::uint64_t seed = 1;  // for "ER" at a rate
  LineTiming line{};       // used by the Simulator, not by the Bus
};

// A frame's parts; nullopt when it has no address one could answer to.
struct Frame {
  std::int32_t address = 0;
  char command = 0;  // 0 when the frame ends after the address
  std::string_view arguments{};
};
std::optional<Frame> ParseFrame(std::string_view frame);

class Bus {
 public:
  explicit Bus(BusConfig config = {}, Clock& clock = SteadyClock());

  // Adds or replaces the module at config.address.
  Module& AddModule(ModuleConfig config);
  bool RemoveModule(std::int32_t address);
  Module* module(std::int32_t address);
  const Module* module(std::int32_t address) const;
  const std::map<std::int32_t, Module>& modules() const noexcept { return modules_; }

  const Faults& faults() const noexcept { return faults_; }
  void set_faults(Faults faults) { faults_ = std::move(faults); }
  // False when there is no module at `address`.
  bool set_module_faults(std::int32_t address, Faults faults);
  Faults EffectiveFaults(std::int32_t address) const;
  void set_seed(std::uint64_t seed) { rng_.seed(seed); }

  // The answer to one complete frame, "#" to "$".
  Answer Handle(std::string_view frame);
  // Handle(frame).bytes.
  std::string Respond(std::string_view frame) { return Handle(frame).bytes; }

  // Milliseconds since the bus started, by its clock.
  std::int64_t ElapsedMs() const;

  // Every module's state as one line of JSON:
  // {"modules":[{"address":1,"analog_outputs":[..],"digital_outputs":[0,1,..],
  //   "analog_inputs":[..],"digital_inputs":[..],"extended_inputs":[..],
  //   "word4":5,"word16":4660,"frames":3,"errors":0}]}
  std::string StateJson() const;

 private:
  std::map<std::int32_t, Module> modules_;
  Faults faults_;
  Clock* clock_;
  std::int64_t start_ms_;
  std::mt19937_64 rng_;
};

// Bytes in, complete frames out. A frame starts at "#" and ends at "$";
// bytes outside frames are dropped, and a "#" inside a frame starts it again.
// A frame longer than MaxFrame bytes is dropped.
class FrameAssembler {
 public:
  static constexpr std::size_t MaxFrame = 256;
  std::vector<std::string> Feed(std::string_view bytes);
  bool in_frame() const noexcept { return in_frame_; }

 private:
  std::string partial_;
  bool in_frame_ = false;
};

// Bytes due on the line at a time after the frame arrived.
struct Burst {
  std::int64_t at_us = 0;
  std::string bytes{};
  bool hang_up = false;  // close the line once these bytes are out
  bool operator==(const Burst&) const = default;
};

// The schedule of an answer on a line: flood bytes right after the
// turnaround, then the reply after its delay, in chunks, each byte taking
// 10 bits of line time at `baud` (counted from a fixed start so it does not
// drift). Empty for silence. Flood bytes are not paced.
std::vector<Burst> PlanDelivery(const Answer& answer, const LineTiming& line);

// `bytes` as logs show them: the library's own escaping (korvane::EscapeBytes).
using korvane::EscapeBytes;

}  // namespace korvane::sim
