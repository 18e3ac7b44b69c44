// SPDX-License-Identifier: MIT
// The line a device name or URL stands for: a network line for tcp:// and
// rfc2217:// (not on Windows, where every name is a COM device), the platform
// serial line for anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "korvane/line.h"
#include "os/rs485.h"
#include "os/serial_port.h"

namespace korvane {

class ReconnectGate;  // network_line.h

// `device` opened with `baud`; null when it cannot be (`why`, when given,
// then says why in words: a malformed URL, a refused connection, a busy
// device). `gate`, when given, spaces out connections that time out.
// `rs485` is the direction control of a serial device (os/rs485.h); a URL
// with it on is refused.
std::unique_ptr<Line> OpenDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                     ReconnectGate* gate = nullptr, const serial::Rs485& rs485 = {});

// The device or URL that port `number` names (ComDeviceName) opened as a
// line, with the direction control $KORVANE_COM<n>_RS485 names (PortRs485);
// `why` starts with that name (a URL's user information never shown).
std::unique_ptr<Line> OpenPortLine(std::int32_t number, std::int32_t baud, std::string* why,
                                   ReconnectGate* gate = nullptr);

#if !defined(_WIN32)
// The serial device `device` through the system calls `os` (a test records
// them, a benchmark times them), never a URL.
std::unique_ptr<Line> OpenSerialLine(const std::string& device, std::int32_t baud, const serial::Rs485& rs485,
                                     const serial::SystemCalls& os, std::string* why);
#endif

// An opener of the device or URL that the port number names (ComDeviceName)
// with the direction control `rs485`, in place of $KORVANE_COM<n>_RS485.
LineOpener PortNumberOpener(const serial::Rs485& rs485);

// An opener of the fixed device or URL `device` with the direction control
// `rs485`, whatever the port number (Port::FixedLineOpener with RS-485).
LineOpener FixedDeviceOpener(std::string device, const serial::Rs485& rs485);

}  // namespace korvane
