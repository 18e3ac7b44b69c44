// SPDX-License-Identifier: MIT
// Network lines: the serial line of a device server reached over TCP, either
// as its raw bytes (tcp://) or through Telnet with the COM Port Control Option
// (rfc2217://). Linux only; the Windows DLL keeps its COM line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/line.h"
#include "korvane/lines/line_url.h"

namespace korvane {

// The longest a connection may take to be made, over every address the host
// name gives; the name lookup itself is the system resolver's.
inline constexpr std::uint32_t ConnectTimeoutMs = 3000;
// The longest an rfc2217:// open waits for the server to agree to the option
// and acknowledge the settings; what is not acknowledged by then stays as the
// server has it, and the line opens anyway.
inline constexpr std::uint32_t SettingsWindowMs = 500;

// After a connection attempt that ran out of time (a server that never
// completes the handshake), how long the next attempt at the same URL
// waits: a host calling many modules in a row then spends one
// ConnectTimeoutMs per interval, and gets -2 at once for the rest of its
// round, instead of one per call. A refused connection is not waited out:
// it costs no time.
inline constexpr std::uint32_t ReconnectIntervalMs = 10000;

// Spaces out attempts that time out, for one opener (a Port's): after one,
// an open of the same URL before ReconnectIntervalMs have passed fails at
// once, saying when the next attempt will be. Any other outcome clears it.
class ReconnectGate {
 public:
  // False, with the reason in `why`, while an attempt at `url` must wait.
  bool MayTry(const std::string& url, std::uint32_t now, std::string* why) const;
  // The outcome of an attempt at `url` made at `now`.
  void Tried(const std::string& url, std::uint32_t now, bool timed_out);

 private:
  std::string url_;          // the URL whose last attempt timed out; empty: none
  std::uint32_t since_ = 0;  // when that attempt ended
};

// Connects to `url` and, for rfc2217://, negotiates and sets `baud`, 8N1, no
// flow control, DTR and RTS off. Null when no connection can be made; `why`,
// when given, then says why in words (after a timeout, also when the next
// attempt will be). `gate`, when given, spaces out attempts that time out.
std::unique_ptr<Line> OpenNetworkLine(const LineUrl& url, std::int32_t baud, std::string* why,
                                      ReconnectGate* gate = nullptr);

}  // namespace korvane
