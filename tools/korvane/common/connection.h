// SPDX-License-Identifier: MIT
// Opening the port that --port or --device names, with --baud, --timeout and
// --trace applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/args.h"
#include "common/io.h"
#include "common/report.h"
#include "korvane/port.h"
#include "os/rs485.h"

namespace korvane::cli {

inline constexpr std::int32_t DefaultBaud = 9600;

struct Connection {
  std::unique_ptr<korvane::Clock> clock;  // the port's, when it is not the system's; outlives the port
  std::unique_ptr<korvane::Port> port;
  std::string device;   // the device path, for messages
  std::string failure;  // why it did not open ("cannot open DEVICE: REASON"); empty once open
  std::uint32_t timeout_ms = 0;
};

// How OpenConnection sets up the port beyond the command line.
struct ConnectionUse {
  // With --json, the fields of the object printed on stdout when the port
  // does not open ("command" first), to which it adds the status (-2) and
  // the message. Unset: the caller prints its own.
  std::optional<JsonObject> failure_json = {};
  // A stop request (Ctrl-C) ends the exchange in progress within StopLookMs
  // instead of at its deadline: for the commands that loop.
  bool stoppable = false;
};

// ": REASON" for the last failed open of `port`, or nothing when it gave none.
std::string OpenReason(const korvane::Port& port, const std::string& device);

// Why `device` is not a serial device, without opening it ("not a serial
// device (a regular file)"); empty when it may be one. Linux only: a regular
// file, a directory, a FIFO or a socket is refused.
std::string NotASerialDevice(const std::string& device);

// The RS-485 direction control --rs485 and its options ask for; nullopt,
// with the reason in `why`, for a mode or level that is not one, or a
// polarity or delay given without a mode that uses it.
std::optional<serial::Rs485> Rs485FromArgs(const Args& args, std::string* why);

// Opens the port. On failure writes "cannot open DEVICE: REASON" to io.err
// (and keeps it in connection.failure), prints use.failure_json with --json,
// and returns ExitCannotOpen; ExitOk otherwise.
int OpenConnection(const Args& args, Io& io, std::uint32_t default_timeout_ms, Connection& connection,
                   const ConnectionUse& use = {});

}  // namespace korvane::cli
