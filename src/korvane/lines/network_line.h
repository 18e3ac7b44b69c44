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

// Connects to `url` and, for rfc2217://, negotiates and sets `baud`, 8N1, no
// flow control, DTR and RTS off. Null when no connection can be made; `why`,
// when given, then says why in words.
std::unique_ptr<Line> OpenNetworkLine(const LineUrl& url, std::int32_t baud, std::string* why);

}  // namespace korvane
