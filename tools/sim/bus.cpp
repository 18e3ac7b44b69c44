// SPDX-License-Identifier: MIT
#include "sim/bus.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <numbers>

namespace korvane::sim {

namespace {

// The whole of `text` as a decimal int32: an optional "-" when `sign` allows
// it, then at least one digit. Nothing else.
std::optional<std::int32_t> ParseDecimal(std::string_view text, bool sign) {
  if (text.empty() || text.front() == '+' || (!sign && text.front() == '-')) return std::nullopt;
  if (text.size() == 1 && text.front() == '-') return std::nullopt;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond int32 sets ec, and trailing characters leave `end` short of the text, so
  // "99999999999" and "12x" both give nullopt. Leading zeros pass: "07" is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Refuses a sign, so the cast cannot turn a negative number into a huge index. The upper bound is
// left to the callers, who know how many channels there are.
std::optional<std::size_t> ParseChannel(std::string_view text) {
  auto value = ParseDecimal(text, false);
  if (!value) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

// The SplitMix64 mixing step: a change of one bit in x spreads over the whole result, so
// neighbouring times give unrelated noise. The arithmetic is unsigned, so overflow wraps.
std::uint64_t SplitMix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// The remainder in 0..b-1 even when a is negative, where % alone would give a negative one:
// FloorMod(-1, 1000) is 999. Needs b > 0.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Fills from the right, so 37 becomes "0037". Needs a count in 0..9999, which Signal::Sample
// ensures by clamping: a fifth digit would be lost, and a negative count would not give digits.
std::string Count4(std::int32_t count) {
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = static_cast<char>('0' + count % 10);
    count /= 10;
  }
  return text;
}

std::string DataBlock(std::string_view body) {
  std::string block(1, STX);
  block.append(body);
  block.push_back(ETX);
  return block;
}

// Bits outside `mask` are dropped, not refused: with mask 0xF a configured 20 is sent as 4. The
// value 10 comes out as "10", "$A" or "0xA" by format.
std::string FormatWord(const WordInput& word, std::uint32_t mask) {
  std::uint32_t value = word.value & mask;
  char digits[16];
  int base = word.format == WordFormat::Decimal ? 10 : 16;
  // A 32-bit value needs at most 10 digits in base 10 and 8 in base 16, so the buffer is large
  // enough and the error code can be ignored.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  (void)ec;
  std::string text(digits, end);
  // to_chars writes hex digits in lower case. They are raised before the prefix is added, so the x
  // of "0x" stays small.
  std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  switch (word.format) {
    case WordFormat::DollarHex:
      return "$" + text;
    case WordFormat::ZeroXHex:
      return "0x" + text;
    case WordFormat::Decimal:
      break;
  }
  return text;
}

// Writes a leading comma, so it must follow a field already written in the same object. The cast
// to int64 lets one template print int32, int and vector<bool> elements, the last as 0 or 1.
template <class T>
void AppendArray(std::string& out, const char* name, const std::vector<T>& values) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<std::int64_t>(values[i]));
  }
  out += ']';
}

// Bus::Handle counts errors by comparing the whole reply with this text. A data block starts with
// STX, so it cannot be mistaken for an error.
const std::string ModuleError = "ER";
const std::string Acknowledge = "OK";

}  // namespace

Clock& SteadyClock() {
  struct Steady final : Clock {
    std::int64_t NowMs() override {
      using namespace std::chrono;
      return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
  };
  // Built on the first call and kept until the program ends, so a Bus can hold its address.
  static Steady clock;
  return clock;
}

// ---- signals

Signal Signal::Fixed(std::int32_t count) { return {.kind = Kind::Fixed, .value = count}; }

Signal Signal::Ramp(std::int32_t low, std::int32_t high, std::int64_t period_ms) {
  return {.kind = Kind::Ramp, .low = low, .high = high, .period_ms = period_ms};
}

Signal Signal::Sine(std::int32_t centre, std::int32_t amplitude, std::int64_t period_ms) {
  return {.kind = Kind::Sine, .value = centre, .amplitude = amplitude, .period_ms = period_ms};
}

Signal Signal::Noise(std::int32_t centre, std::int32_t amplitude, std::uint64_t seed) {
  return {.kind = Kind::Noise, .value = centre, .amplitude = amplitude, .seed = seed};
}

// Depends on the fields and t_ms alone, with no stored state, so a reply and StateJson agree when
// they sample at the same millisecond.
std::int32_t Signal::Sample(std::int64_t t_ms) const {
  // A period of zero or less counts as 1 ms, which keeps the divisions below from dividing by
  // zero.
  std::int64_t period = std::max<std::int64_t>(period_ms, 1);
  std::int64_t count = value;
  switch (kind) {
    case Kind::Fixed:
      break;
    case Kind::Ramp:
      // Multiplies before dividing, to keep the fraction. With low 0, high 4095 and period 1000, t
      // = 500 gives 2047 and t = 999 gives 4090; at 1000 the count is back at low without having
      // reached high.
      count = low + (static_cast<std::int64_t>(high) - low) * FloorMod(t_ms, period) / period;
      break;
    case Kind::Sine: {
      double phase = 2.0 * std::numbers::pi * static_cast<double>(FloorMod(t_ms, period)) / static_cast<double>(period);
      // With centre 2048, amplitude 1000 and period 1000, t = 250 gives 3048 and t = 750 gives
      // 1048.
      count = value + std::llround(amplitude * std::sin(phase));
      break;
    }
    case Kind::Noise: {
      // The number of possible counts, both ends included: amplitude 5 gives 11, so a centre of
      // 2000 yields 1995 to 2005. The sign of the amplitude does not matter.
      std::int64_t span = 2 * static_cast<std::int64_t>(std::abs(amplitude)) + 1;
      // The time is mixed before it meets the seed, so two nearby seeds do not give the same
      // series shifted in time.
      std::uint64_t r = SplitMix64(seed ^ SplitMix64(static_cast<std::uint64_t>(t_ms)));
      count = value - std::abs(amplitude) + static_cast<std::int64_t>(r % static_cast<std::uint64_t>(span));
      break;
    }
  }
  // Clamping after the sum flattens a wave that leaves the range, and keeps the reply at four
  // digits.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(count, 0, MaxCount));
}

bool DigitalSignal::Sample(std::int64_t t_ms) const {
  if (toggle_ms <= 0) return state;
  // Counts the toggle periods since t = 0, rounding down for negative t as well; an odd count
  // means flipped. With toggle_ms 100, t = 0..99 is the first state, 100..199 the flipped one, and
  // -100..-1 is flipped too.
  bool flipped = (t_ms >= 0 ? t_ms / toggle_ms : (t_ms - toggle_ms + 1) / toggle_ms) % 2 != 0;
  return state != flipped;
}

// ---- faults

Faults Faults::Merge(const Faults& base, const Faults& own) {
  // Zero, false and empty mean "not set", so a module can replace a bus-wide fault but cannot
  // switch it off: base delay 50 with own delay 0 stays 50.
  Faults f = base;
  f.silent = base.silent || own.silent;
  if (own.delay_ms) f.delay_ms = own.delay_ms;
  // Size and gap travel together: a module that sets its own chunk size also brings its own gap,
  // even 0, while a gap without a size is ignored.
  if (own.chunk_bytes) {
    f.chunk_bytes = own.chunk_bytes;
    f.chunk_gap_ms = own.chunk_gap_ms;
  }
  f.stray_zero = base.stray_zero || own.stray_zero;
  if (!own.garbage.empty()) f.garbage = own.garbage;
  if (own.error_rate > 0) f.error_rate = own.error_rate;
  // Tests whether the optional is set, so an own value of 0 (hang up before the first byte) still
  // wins.
  if (own.hangup_after) f.hangup_after = own.hangup_after;
  if (own.flood_bytes) f.flood_bytes = own.flood_bytes;
  return f;
}

// ---- modules

ModuleConfig ModuleConfig::Default(std::int32_t address) {
  ModuleConfig config;
  config.address = address;
  for (std::int32_t i = 0; i < 8; ++i) config.analog_inputs.push_back(Signal::Fixed(512 * i));
  for (int i = 0; i < 16; ++i) {
    config.digital_inputs.push_back(DigitalSignal::Fixed(i % 2 == 1));
    config.extended_inputs.push_back(DigitalSignal::Fixed(i % 2 == 0));
  }
  config.word4.value = 5;
  config.word16.value = 0x1234;
  return config;
}

Module::Module(ModuleConfig config) : config_(std::move(config)) {
  // The counts are clamped before the output vectors are sized from them. Execute checks channels
  // against those vectors, so a later change to the counts in config() does not add or remove
  // outputs.
  config_.analog_outputs = std::min(config_.analog_outputs, MaxAnalogOutputs);
  config_.digital_outputs = std::min(config_.digital_outputs, MaxDigitalOutputs);
  analog_out_.assign(config_.analog_outputs, 0);
  digital_out_.assign(config_.digital_outputs, false);
}

// `changed` is set to true on a write but not cleared otherwise, so the caller must start it at
// false. Inputs are read from config_ at each call, so configuration changes show at once.
std::string Module::Execute(char command, std::string_view arguments, std::int64_t t_ms, bool* changed) {
  auto digital_read = [&](const std::vector<DigitalSignal>& inputs) -> std::string {
    auto channel = ParseChannel(arguments);
    if (!channel || *channel >= inputs.size()) return ModuleError;
    return DataBlock(inputs[*channel].Sample(t_ms) ? "1" : "0");
  };
  auto digital_write = [&](std::size_t offset) -> std::string {
    // Two channel digits, then the state: 0 or 1.
    if (arguments.size() != 3) return ModuleError;
    auto channel = ParseChannel(arguments.substr(0, 2));
    char state = arguments[2];
    if (!channel || (state != '0' && state != '1')) return ModuleError;
    std::size_t index = *channel + offset;
    // The limit of 15 keeps 'S' within outputs 0..15 and 'C' within 16..31; without it, 'S' with
    // channel 20 would reach the other bank. For 'C', arguments "031" switch output 19 on.
    if (*channel > 15 || index >= digital_out_.size()) return ModuleError;
    digital_out_[index] = state == '1';
    if (changed) *changed = true;
    return Acknowledge;
  };

  switch (command) {
    case 'A': {
      auto channel = ParseChannel(arguments);
      if (!channel || *channel >= config_.analog_inputs.size()) return ModuleError;
      // The analog reads send "OK" after the data block; the digital and word reads send the block
      // alone.
      return DataBlock(Count4(config_.analog_inputs[*channel].Sample(t_ms))) + Acknowledge;
    }
    case 'L': {
      // Needs eight inputs and sends the first eight, as 32 digits with no separators. Further
      // inputs are reached with 'A'.
      if (!arguments.empty() || config_.analog_inputs.size() < 8) return ModuleError;
      std::string body;
      for (std::size_t i = 0; i < 8; ++i) body += Count4(config_.analog_inputs[i].Sample(t_ms));
      return DataBlock(body) + Acknowledge;
    }
    case 'D': {
      // One channel digit, then the value: an optional "-" and digits.
      if (arguments.size() < 2) return ModuleError;
      auto channel = ParseChannel(arguments.substr(0, 1));
      auto value = ParseDecimal(arguments.substr(1), true);
      // Both parts are checked before the write, so a refused command leaves the output as it was.
      if (!channel || !value || *channel >= analog_out_.size()) return ModuleError;
      analog_out_[*channel] = *value;
      if (changed) *changed = true;
      return Acknowledge;
    }
    case 'E':
      return digital_read(config_.digital_inputs);
    case 'U':
      return digital_read(config_.extended_inputs);
    case 'F':
      if (!arguments.empty()) return ModuleError;
      return DataBlock(FormatWord(config_.word4, 0xF));
    case 'V':
      if (!arguments.empty()) return ModuleError;
      return DataBlock(FormatWord(config_.word16, 0xFFFF));
    case 'S':
      return digital_write(0);
    case 'C':
      return digital_write(16);
    default:
      return ModuleError;
  }
}

// ---- frames

std::optional<Frame> ParseFrame(std::string_view frame) {
  if (frame.size() < 2 || frame.front() != '#' || frame.back() != '$') return std::nullopt;
  std::string_view body = frame.substr(1, frame.size() - 2);
  std::size_t digits_start = !body.empty() && body.front() == '-' ? 1 : 0;
  std::size_t end = digits_start;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  // A "-" with no digit after it, no digits at all, or an address beyond int32 all fail here, and
  // the frame then gets no answer.
  auto address = ParseDecimal(body.substr(0, end), true);
  if (!address) return std::nullopt;
  Frame parsed;
  parsed.address = *address;
  if (end < body.size()) {
    parsed.command = body[end];
    parsed.arguments = body.substr(end + 1);
  }
  return parsed;
}

// ---- the bus

Bus::Bus(BusConfig config, Clock& clock)
    : faults_(std::move(config.faults)), clock_(&clock), start_ms_(clock.NowMs()), rng_(config.seed) {
  // Goes through AddModule, so of two modules with the same address the later one stays.
  for (auto& module : config.modules) AddModule(std::move(module));
}

// The address is copied out first because `config` is moved from. The old entry must be erased,
// since emplace would keep it. Replacing a module resets its outputs and counters, and ends
// references to the old one; those to other modules stay valid, as std::map does not move its
// elements.
Module& Bus::AddModule(ModuleConfig config) {
  std::int32_t address = config.address;
  modules_.erase(address);
  return modules_.emplace(address, Module(std::move(config))).first->second;
}

bool Bus::RemoveModule(std::int32_t address) { return modules_.erase(address) > 0; }

Module* Bus::module(std::int32_t address) {
  auto it = modules_.find(address);
  return it == modules_.end() ? nullptr : &it->second;
}

const Module* Bus::module(std::int32_t address) const {
  auto it = modules_.find(address);
  return it == modules_.end() ? nullptr : &it->second;
}

bool Bus::set_module_faults(std::int32_t address, Faults faults) {
  Module* m = module(address);
  if (!m) return false;
  m->config_.faults = std::move(faults);
  return true;
}

Faults Bus::EffectiveFaults(std::int32_t address) const {
  const Module* m = module(address);
  return m ? Faults::Merge(faults_, m->config_.faults) : faults_;
}

std::int64_t Bus::ElapsedMs() const { return clock_->NowMs() - start_ms_; }

// A malformed frame or an unknown address leaves the answer empty, which PlanDelivery treats as
// silence.
Answer Bus::Handle(std::string_view frame) {
  Answer answer;
  auto parsed = ParseFrame(frame);
  if (!parsed) return answer;
  Module* m = module(parsed->address);
  if (!m) return answer;
  // Counted before the silence check, so a silent module still shows the frames it was sent.
  ++m->frames_;
  Faults faults = Faults::Merge(faults_, m->config_.faults);
  if (faults.silent) return answer;

  std::string reply;
  // The error fault is drawn first, so that a seed gives the same draws
  // whatever the frames are.
  const bool drawn_error =
      faults.error_rate > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < faults.error_rate;
  // A drawn error skips Execute, so the command has no effect on the outputs. A frame that ends
  // after the address is an error too.
  if (drawn_error || parsed->command == 0) {
    reply = ModuleError;
  } else {
    reply = m->Execute(parsed->command, parsed->arguments, ElapsedMs(), &answer.changed);
  }
  if (reply == ModuleError) ++m->errors_;

  // Order on the line: the zero byte, the garbage, then the reply. A hang-up limit counts all of
  // them.
  if (faults.stray_zero) answer.bytes.push_back('\0');
  answer.bytes += faults.garbage;
  answer.bytes += reply;
  answer.address = parsed->address;
  answer.delivery = {faults.delay_ms, faults.chunk_bytes, faults.chunk_gap_ms, faults.hangup_after, faults.flood_bytes};
  return answer;
}

std::string Bus::StateJson() const {
  // One time for the whole snapshot, so all signals are sampled at the same instant. Modules come
  // out in address order, as the map holds them.
  std::int64_t t = ElapsedMs();
  std::string out = "{\"modules\":[";
  bool first = true;
  for (const auto& [address, m] : modules_) {
    if (!first) out += ',';
    first = false;
    std::vector<std::int32_t> analog_in;
    std::vector<int> digital_in, extended_in;
    for (const auto& s : m.config().analog_inputs) analog_in.push_back(s.Sample(t));
    for (const auto& s : m.config().digital_inputs) digital_in.push_back(s.Sample(t));
    for (const auto& s : m.config().extended_inputs) extended_in.push_back(s.Sample(t));
    out += "{\"address\":" + std::to_string(address);
    AppendArray(out, "analog_outputs", m.analog_outputs());
    AppendArray(out, "digital_outputs", m.digital_outputs());
    AppendArray(out, "analog_inputs", analog_in);
    AppendArray(out, "digital_inputs", digital_in);
    AppendArray(out, "extended_inputs", extended_in);
    out += ",\"word4\":" + std::to_string(m.config().word4.value & 0xF);
    out += ",\"word16\":" + std::to_string(m.config().word16.value & 0xFFFF);
    out += ",\"frames\":" + std::to_string(m.frames());
    out += ",\"errors\":" + std::to_string(m.errors()) + "}";
  }
  out += "]}";
  return out;
}

// ---- frame assembly

std::vector<std::string> FrameAssembler::Feed(std::string_view bytes) {
  std::vector<std::string> frames;
  for (char c : bytes) {
    if (c == '#') {
      partial_.assign(1, c);
      in_frame_ = true;
    } else if (in_frame_) {
      partial_.push_back(c);
      if (c == '$') {
        frames.push_back(std::move(partial_));
        // A moved-from string has unspecified contents, so it is cleared explicitly.
        partial_.clear();
        in_frame_ = false;
      } else if (partial_.size() >= MaxFrame) {
        partial_.clear();
        in_frame_ = false;
      }
    }
  }
  return frames;
}

// ---- delivery

std::vector<Burst> PlanDelivery(const Answer& answer, const LineTiming& line) {
  std::vector<Burst> bursts;
  if (answer.bytes.empty()) return bursts;
  const Delivery& d = answer.delivery;
  std::int64_t t = std::max<std::int64_t>(line.turnaround_ms, 0) * 1000;
  // The flood goes out before the delay is added, so it fills the wait for a late reply.
  if (d.flood_bytes) bursts.push_back({t, std::string(d.flood_bytes, 'U'), false});
  t += std::max<std::int64_t>(d.delay_ms, 0) * 1000;

  std::string_view reply = answer.bytes;
  // A limit at or beyond the reply's length does not cut anything, and the line then stays open.
  bool hang_up = d.hangup_after && *d.hangup_after < reply.size();
  if (hang_up) reply = reply.substr(0, *d.hangup_after);

  // Byte i of a paced reply is complete at start + (i + 1) byte times, plus the
  // gaps of the chunks before it: each time is computed from the start, so
  // rounding never adds up.
  const std::int64_t start = t;
  std::size_t chunk = d.chunk_bytes ? d.chunk_bytes : reply.size();
  auto byte_done_us = [&](std::size_t i) -> std::int64_t {
    std::int64_t gaps =
        static_cast<std::int64_t>(chunk ? i / chunk : 0) * std::max<std::int64_t>(d.chunk_gap_ms, 0) * 1000;
    // At 9600 baud byte 0 is done at 1041 us and byte 9 at 10416 us; adding up ten rounded byte
    // times would give 10410.
    std::int64_t line_time = line.baud > 0 ? static_cast<std::int64_t>(i + 1) * 10'000'000 / line.baud : 0;
    return start + gaps + line_time;
  };
  for (std::size_t i = 0; i < reply.size();) {
    std::size_t n = 1;
    // Without a baud rate a whole chunk is one burst; with one, each byte is timed separately.
    // Five bytes in chunks of 2 with a 10 ms gap give bursts at 0, 10000 and 20000 us after the
    // start.
    if (line.baud <= 0) n = std::min(chunk, reply.size() - i);
    std::int64_t at = byte_done_us(i + n - 1);
    // At very high rates several bytes can finish within the same microsecond, and they share a
    // burst.
    if (!bursts.empty() && bursts.back().at_us == at && line.baud > 0) {
      bursts.back().bytes.append(reply.substr(i, n));
    } else {
      bursts.push_back({at, std::string(reply.substr(i, n)), false});
    }
    i += n;
  }
  if (hang_up) {
    // A cut at 0 bytes leaves no reply burst to mark, so an empty one is added at the reply's
    // start. Otherwise the flag would land on the flood burst and close the line before the delay.
    if (bursts.empty() || reply.empty()) bursts.push_back({t, std::string(), true});
    bursts.back().hang_up = true;
  }
  return bursts;
}

}  // namespace korvane::sim
