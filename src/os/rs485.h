// SPDX-License-Identifier: MIT
// RS-485 half-duplex direction control: who switches the line's driver
// between sending and receiving. Off (the default) leaves it to the
// interface, which is how most of them work; `kernel` asks the serial driver
// to raise RTS around each transmission (Linux TIOCSRS485); `rts` raises
// and drops RTS around each frame from here, after the last stop bit is out.
// On Windows both ask the driver to toggle RTS around each write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serial {

enum class Rs485Mode { Off, Kernel, Rts };
enum class RtsLevel { High, Low };

// The longest delay before or after a frame: a direction switch slower than
// a second is a misconfiguration, and the line is held the whole time.
inline constexpr std::uint32_t MaxRs485DelayUs = 1000000;

struct Rs485 {
  Rs485Mode mode = Rs485Mode::Off;
  RtsLevel rts_on_send = RtsLevel::High;   // the level of RTS while sending; the other while receiving
  std::uint32_t delay_before_send_us = 0;  // from RTS at the send level to the first byte
  std::uint32_t delay_after_send_us = 0;   // from the last stop bit to RTS back

  bool on() const noexcept { return mode != Rs485Mode::Off; }
  bool operator==(const Rs485&) const = default;
};

// "off", "kernel", "rts"; nullopt for anything else.
std::optional<Rs485Mode> ParseRs485Mode(std::string_view text);
std::string_view Rs485ModeName(Rs485Mode mode);
// "high", "low"; nullopt for anything else.
std::optional<RtsLevel> ParseRtsLevel(std::string_view text);
std::string_view RtsLevelName(RtsLevel level);
// A delay in microseconds, 0 to MaxRs485DelayUs, digits only; nullopt (and
// the reason in `why`) otherwise.
std::optional<std::uint32_t> ParseRs485DelayUs(std::string_view text, std::string* why = nullptr);

// The one-line form of a setting, as $KORVANE_COM<n>_RS485 holds it: the
// mode, then optional comma-separated KEY=VALUE with the keys of a gateway
// line (`rts_on_send`, `delay_before_send_us`, `delay_after_send_us`):
// "rts", "kernel,rts_on_send=low", "rts,delay_before_send_us=100". Nullopt
// when malformed, with the reason in `why` ("unknown mode 'rst'").
std::optional<Rs485> ParseRs485(std::string_view text, std::string* why = nullptr);
// The same form back, every key given: ParseRs485 reads it to the same setting.
std::string FormatRs485(const Rs485& setting);

// A setting in words, for the trace and messages: "RS-485 kernel mode, RTS
// high on send, delays 0/0 µs"; "RS-485 off".
std::string DescribeRs485(const Rs485& setting);

// The direction control of port `number`: $KORVANE_COM<n>_RS485 in the form
// above when set and not empty, else off. Nullopt when the variable is
// malformed, with "KORVANE_COM<n>_RS485: " and the reason in `why`.
std::optional<Rs485> PortRs485(std::int32_t number, std::string* why = nullptr);

// Why `setting` cannot be asked of a network line (tcp://, rfc2217://);
// empty when it is off.
std::string Rs485NetworkRefusal(const Rs485& setting);

}  // namespace serial
