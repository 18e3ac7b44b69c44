// SPDX-License-Identifier: MIT
// Opening the port that --port or --device names, with --baud, --timeout and
// --trace applied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/args.h"
#include "common/io.h"
#include "korvane/port.h"

namespace korvane::cli {

inline constexpr std::int32_t DefaultBaud = 9600;

struct Connection {
  std::unique_ptr<korvane::Port> port;
  std::string device;  // the device path, for messages
  std::uint32_t timeout_ms = 0;
};

// ": REASON" for the last failed open of `port`, or nothing when it gave none.
std::string OpenReason(const korvane::Port& port, const std::string& device);

// Why `device` is not a serial device, without opening it ("not a serial
// device (a regular file)"); empty when it may be one. Linux only: a regular
// file, a directory, a FIFO or a socket is refused.
std::string NotASerialDevice(const std::string& device);

// Opens the port. On failure writes "cannot open DEVICE: REASON" to io.err and
// returns ExitCannotOpen; ExitOk otherwise.
int OpenConnection(const Args& args, Io& io, std::uint32_t default_timeout_ms, Connection& connection);

}  // namespace korvane::cli
