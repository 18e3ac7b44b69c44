// SPDX-License-Identifier: MIT
// The line a device name or URL stands for: a network line for tcp:// and
// rfc2217:// (not on Windows, where every name is a COM device), the platform
// serial line for anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/line.h"

namespace korvane {

class ReconnectGate;  // network_line.h

// `device` opened with `baud`; null when it cannot be (`why`, when given,
// then says why in words: a malformed URL, a refused connection, a busy
// device). `gate`, when given, spaces out connections that time out.
std::unique_ptr<Line> OpenDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                     ReconnectGate* gate = nullptr);

// The device or URL that port `number` names (ComDeviceName) opened as a
// line; `why` starts with that name (a URL's user information never shown).
std::unique_ptr<Line> OpenPortLine(std::int32_t number, std::int32_t baud, std::string* why,
                                   ReconnectGate* gate = nullptr);

}  // namespace korvane
