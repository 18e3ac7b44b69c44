// SPDX-License-Identifier: MIT
#include "os/rs485.h"

#include <array>
#include <charconv>
#include <cstdlib>

namespace serial {

namespace {

// Turns the text form of an RS-485 setting into an Rs485 value and back, and words it for
// messages. PortRs485 takes the text from the environment and hands it to ParseRs485, which splits
// it at the commas and passes each value to a smaller parser. A refusal travels back as nullopt,
// its reason written through Fail. Apart from constant tables nothing is kept between calls.
constexpr std::array<std::pair<std::string_view, Rs485Mode>, 3> ModeNames{
    {{"off", Rs485Mode::Off}, {"kernel", Rs485Mode::Kernel}, {"rts", Rs485Mode::Rts}}};
constexpr std::array<std::pair<std::string_view, RtsLevel>, 2> LevelNames{
    {{"high", RtsLevel::High}, {"low", RtsLevel::Low}}};

// The longest delay as digits: anything longer is out of range before it is read.
constexpr std::size_t MaxDelayDigits = 7;

// Accepts a null `why`, so callers need no check of their own; they ignore the false and return
// nullopt themselves.
bool Fail(std::string* why, std::string reason) {
  if (why != nullptr) *why = std::move(reason);
  return false;
}

}  // namespace

std::optional<Rs485Mode> ParseRs485Mode(std::string_view text) {
  for (const auto& [name, mode] : ModeNames)
    if (text == name) return mode;
  return std::nullopt;
}

std::string_view Rs485ModeName(Rs485Mode mode) {
  for (const auto& [name, each] : ModeNames)
    if (each == mode) return name;
  // Reached only by a value that is not in the table.
  return "off";
}

std::optional<RtsLevel> ParseRtsLevel(std::string_view text) {
  for (const auto& [name, level] : LevelNames)
    if (text == name) return level;
  return std::nullopt;
}

// Does not consult LevelNames, so a changed word must be changed in both places for FormatRs485's
// text to parse again.
std::string_view RtsLevelName(RtsLevel level) { return level == RtsLevel::Low ? "low" : "high"; }

std::optional<std::uint32_t> ParseRs485DelayUs(std::string_view text, std::string* why) {
  const auto out_of_range = [&] {
    Fail(why, "a delay is 0 to " + std::to_string(MaxRs485DelayUs) + " µs, not '" + std::string(text) + "'");
    return std::nullopt;
  };
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return out_of_range();
  // The digit count is limited before conversion: seven digits reach at most 9999999, which fits
  // 32 bits, so from_chars cannot overflow and its result needs no check. Leading zeros count too:
  // "00000100" has eight digits and is refused although its value is 100.
  if (text.size() > MaxDelayDigits) return out_of_range();
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > MaxRs485DelayUs) return out_of_range();
  return value;
}

std::optional<Rs485> ParseRs485(std::string_view text, std::string* why) {
  Rs485 setting;
  const std::size_t comma = text.find(',');
  // Without a comma, `comma` is npos and substr takes the whole text, so "rts" alone is a mode
  // with default keys.
  const std::string_view mode = text.substr(0, comma);
  if (const auto parsed = ParseRs485Mode(mode)) {
    setting.mode = *parsed;
  } else {
    Fail(why, "unknown mode '" + std::string(mode) + "' (off, kernel or rts)");
    return std::nullopt;
  }
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  // `comma` does not change in here; the loop ends by the break after the last item or by a
  // return. "rts," therefore still runs once, with an empty item that is refused as not KEY=VALUE.
  while (comma != std::string_view::npos) {
    const std::size_t next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    // Splits at the first '=', so "rts_on_send=low=x" gives the value "low=x", which ParseRtsLevel
    // refuses.
    const std::size_t equals = item.find('=');
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    if (equals == std::string_view::npos) {
      Fail(why, "'" + std::string(item) + "' is not KEY=VALUE");
      return std::nullopt;
    }
    if (key == "rts_on_send") {
      const auto level = ParseRtsLevel(value);
      if (!level) {
        Fail(why, "rts_on_send is high or low, not '" + std::string(value) + "'");
        return std::nullopt;
      }
      // A repeated key is no error: the last one given wins.
      setting.rts_on_send = *level;
    } else if (key == "delay_before_send_us" || key == "delay_after_send_us") {
      const auto delay = ParseRs485DelayUs(value, why);
      // ParseRs485DelayUs has already put its reason in `why`.
      if (!delay) return std::nullopt;
      (key == "delay_before_send_us" ? setting.delay_before_send_us : setting.delay_after_send_us) = *delay;
    } else {
      Fail(why, "unknown key '" + std::string(key) + "' (rts_on_send, delay_before_send_us, delay_after_send_us)");
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return setting;
}

// Writes the level and delays even when the mode is off, so that they survive the way back through
// ParseRs485.
std::string FormatRs485(const Rs485& setting) {
  return std::string(Rs485ModeName(setting.mode)) + ",rts_on_send=" + std::string(RtsLevelName(setting.rts_on_send)) +
         ",delay_before_send_us=" + std::to_string(setting.delay_before_send_us) +
         ",delay_after_send_us=" + std::to_string(setting.delay_after_send_us);
}

std::string DescribeRs485(const Rs485& setting) {
  if (!setting.on()) return "RS-485 off";
  return "RS-485 " + std::string(Rs485ModeName(setting.mode)) + " mode, RTS " +
         std::string(RtsLevelName(setting.rts_on_send)) + " on send, delays " +
         std::to_string(setting.delay_before_send_us) + "/" + std::to_string(setting.delay_after_send_us) + " µs";
}

std::optional<Rs485> PortRs485(std::int32_t number, std::string* why) {
  const std::string variable = "KORVANE_COM" + std::to_string(number) + "_RS485";
  const char* text = std::getenv(variable.c_str());
  if (text == nullptr || text[0] == '\0') return Rs485{};
  // Collected locally so that the variable's name can go in front; on success the caller's `why`
  // stays untouched.
  std::string reason;
  std::optional<Rs485> setting = ParseRs485(text, &reason);
  if (!setting && why != nullptr) *why = variable + ": " + reason;
  return setting;
}

std::string Rs485NetworkRefusal(const Rs485& setting) {
  if (!setting.on()) return {};
  return "RS-485 " + std::string(Rs485ModeName(setting.mode)) +
         " mode needs a local serial device; over the network the far end's interface switches the direction";
}

}  // namespace serial
