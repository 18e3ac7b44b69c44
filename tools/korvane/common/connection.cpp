// SPDX-License-Identifier: MIT
#include "common/connection.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "common/report.h"
#include "common/stoppable.h"
#include "korvane/korvane.h"
#include "korvane/line.h"
#include "korvane/lines/line_url.h"
#include "korvane/lines/open_line.h"
#include "korvane/lines/trace.h"

namespace korvane::cli {

// Builds the port a command talks through from its parsed arguments. OpenConnection settles the
// RS-485 mode, picks an opener by device or port number, wraps it for stop requests and then for
// tracing, and finally creates and initialises the port. An opener supplied in Io replaces the
// built-in ones and skips the device check. Usage mistakes in the RS-485 options return ExitUsage
// before any opener is chosen, while a device that cannot be opened goes through Refuse, which
// reports it and returns ExitCannotOpen.
std::string OpenReason(const korvane::Port& port, const std::string& device) {
  std::string why = port.open_error();
  // The platform opener of a port number may already name the device.
  if (why.rfind(device + ": ", 0) == 0) why.erase(0, device.size() + 2);
  return why.empty() ? "" : ": " + why;
}

std::string NotASerialDevice(const std::string& device) {
#if defined(_WIN32)
  (void)device;
  return {};
#else
  // A URL, or a path that does not exist (the open says why), is for the
  // library; anything there that is not a character device is refused here
  // without opening it, so that a file is never read or appended to. stat()
  // opens nothing: a serial port's modem lines are left alone.
  struct stat info {};
  if (device.find("://") != std::string::npos || ::stat(device.c_str(), &info) != 0) return {};
  // stat() follows symbolic links, so a link to a serial device is judged by its target and
  // passes.
  if (S_ISCHR(info.st_mode)) return {};
  const char* what = S_ISREG(info.st_mode)    ? "a regular file"
                     : S_ISDIR(info.st_mode)  ? "a directory"
                     : S_ISFIFO(info.st_mode) ? "a FIFO"
                     : S_ISSOCK(info.st_mode) ? "a socket"
                                              : "not a character device";
  return std::string("not a serial device (") + what + ")";
#endif
}

namespace {

// Leaves the reason in connection.failure for the caller as well as printing it. The JSON object
// appears only when the caller supplied one and --json was given.
int Refuse(const Args& args, Io& io, Connection& connection, const ConnectionUse& use, std::string failure) {
  connection.failure = std::move(failure);
  io.err << "korvane: " << connection.failure << '\n';
  if (use.failure_json && args.Flag("json")) {
    // Works on a copy, since `use` is const and the status and message are added to it.
    JsonObject json = *use.failure_json;
    io.out << json.AddStatus(StatusPortNotOpen).Add("message", connection.failure).str() << '\n';
    io.out.flush();
  }
  return ExitCannotOpen;
}

}  // namespace

// `why` is written only on failure and must not be null.
std::optional<serial::Rs485> Rs485FromArgs(const Args& args, std::string* why) {
  serial::Rs485 rs485;
  if (args.Has("rs485")) {
    const auto mode = serial::ParseRs485Mode(args.Text("rs485"));
    if (!mode) {
      *why = "--rs485 is off, kernel or rts, not '" + args.Text("rs485") + "'";
      return std::nullopt;
    }
    rs485.mode = *mode;
  }
  // Must come after the mode is set, because on() is asked about the mode just parsed. A delay
  // given without --rs485 is refused instead of being dropped silently.
  for (const char* option : {"rs485-rts-on-send", "rs485-delay-before", "rs485-delay-after"}) {
    if (args.Has(option) && !rs485.on()) {
      *why = std::string("--") + option + " needs --rs485 kernel or rts";
      return std::nullopt;
    }
  }
  if (args.Has("rs485-rts-on-send")) {
    const auto level = serial::ParseRtsLevel(args.Text("rs485-rts-on-send"));
    if (!level) {
      *why = "--rs485-rts-on-send is high or low, not '" + args.Text("rs485-rts-on-send") + "'";
      return std::nullopt;
    }
    rs485.rts_on_send = *level;
  }
  // The cast needs a value of 0 or more, which the option table's range has to ensure: -1 would
  // become 4294967295.
  rs485.delay_before_send_us = static_cast<std::uint32_t>(args.IntOr("rs485-delay-before", 0));
  rs485.delay_after_send_us = static_cast<std::uint32_t>(args.IntOr("rs485-delay-after", 0));
  return rs485;
}

int OpenConnection(const Args& args, Io& io, std::uint32_t default_timeout_ms, Connection& connection,
                   const ConnectionUse& use) {
  std::int32_t number = 0;
  std::string refused;
  const std::optional<serial::Rs485> rs485 = Rs485FromArgs(args, &refused);
  // This path leaves connection.failure untouched and prints no JSON, unlike Refuse.
  if (!rs485) {
    io.err << "korvane: " << refused << '\n';
    return ExitUsage;
  }
  korvane::Port::Opener opener;
  if (args.Has("device")) {
    // With --device, `number` stays 0; the built-in openers carry the path themselves.
    connection.device = args.Text("device");
    opener = io.opener           ? io.opener
             : args.Has("rs485") ? korvane::FixedDeviceOpener(connection.device, *rs485)
                                 : korvane::Port::FixedLineOpener(connection.device);
  } else {
    number = args.Int("port");
    connection.device = korvane::ComDeviceName(number);
    // A number without a device name still needs something to show in messages, such as "port
    // 300".
    if (connection.device.empty()) connection.device = "port " + std::to_string(number);
    // --rs485 stands for the port's own $KORVANE_COM<N>_RS485.
    opener = io.opener           ? io.opener
             : args.Has("rs485") ? korvane::PortNumberOpener(*rs485)
                                 : korvane::Port::PortNumberOpener();
  }
  // The opener has the device; messages show it without a URL's user information.
  connection.device = korvane::ShownDevice(connection.device);
  // A supplied opener may not use a real path at all, so the file check applies only to the
  // built-in ones.
  if (!io.opener) {
    if (const std::string why = NotASerialDevice(connection.device); !why.empty()) {
      return Refuse(args, io, connection, use, "cannot open " + connection.device + ": " + why);
    }
  }
  // The lambda holds `io` by reference, so `io` must outlive the connection. The opener and the
  // clock share the same stop request.
  if (use.stoppable && io.stop_requested) {
    // Inside the trace, which then logs one wait rather than its slices.
    StopRequest stopping = [&io] { return io.StopRequested(); };
    opener = StoppableOpener(std::move(opener), stopping);
    connection.clock = std::make_unique<StoppableClock>(stopping);
  }
  // Wraps whatever opener was built so far, so this step has to stay last. The log keeps a
  // reference to io.err and flushes after each line, so the trace is visible while an exchange is
  // still waiting.
  if (args.Flag("trace")) {
    std::ostream& err = io.err;
    opener =
        korvane::TracingOpener(std::move(opener), std::make_shared<korvane::TraceLog>([&err](std::string_view line) {
                                 err << line << '\n';
                                 err.flush();
                               }),
                               args.Has("device") ? connection.device : std::string());
  }

  connection.timeout_ms =
      static_cast<std::uint32_t>(args.IntOr("timeout", static_cast<std::int32_t>(default_timeout_ms)));
  // The port is given the clock by reference, so the clock must exist first and stay in
  // `connection`. Being declared before the port there, it is destroyed after it.
  connection.port = connection.clock ? std::make_unique<korvane::Port>(std::move(opener), *connection.clock)
                                     : std::make_unique<korvane::Port>(std::move(opener));
  connection.port->set_reply_deadline_ms(connection.timeout_ms);
  // A nonzero result means the open failed. The port object is kept, because OpenReason reads its
  // error text.
  if (connection.port->InitPort(number, args.IntOr("baud", DefaultBaud)) != 0) {
    return Refuse(args, io, connection, use,
                  "cannot open " + connection.device + OpenReason(*connection.port, connection.device));
  }
  return ExitOk;
}

}  // namespace korvane::cli
