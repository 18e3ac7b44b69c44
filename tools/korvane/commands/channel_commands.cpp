// SPDX-License-Identifier: MIT
// The eight one-shot channel operations (one library call per channel of a
// list, each tried up to --retries more times) and `send`, one frame as typed:
// open the port, exchange, print the reading (text or --json) and exit with
// its status.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commands/subcommands.h"
#include "common/commands.h"
#include "common/connection.h"
#include "common/report.h"
#include "common/scaling.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/lines/trace.h"
#include "korvane/operations.h"
#include "korvane/transaction.h"

namespace korvane::cli {
namespace {

// A command's name: its operation's key in the core's table.
std::string_view Key(korvane::Op op) { return korvane::OperationOf(op).key; }

// What one exchange produced: its status, the JSON fields that describe it
// and, on success, the human lines.
struct ExchangeResult {
  // The status of the latest try: RunOperation starts each try with a fresh Result.
  std::int32_t status = StatusOk;
  JsonObject json;
  // Pushed after a good status is confirmed, so a failed exchange prints no line on the output.
  std::vector<std::string> lines;
};

// Runs one exchange with the module's address on one channel (-1 for an
// operation without a channel), filling in the result.
using ChannelExchange =
    std::function<void(korvane::Port& port, std::int32_t address, std::int32_t channel, ExchangeResult& result)>;

// Worth asking again: the module may answer the next time.
bool Retryable(std::int32_t status) { return status == StatusNoReply || status == StatusBadReply; }

// Gives "1 try" but "3 tries".
std::string Tries(int tries) { return std::to_string(tries) + (tries == 1 ? " try" : " tries"); }

// Runs `operation` once per channel of --channel (once when the command takes
// none), each asked again up to --retries times, and reports every result: a
// line each, or one JSON object (an array of them when --channel was a list).
// Exits with the status of the first exchange that failed.
int RunOperation(const Args& args, Io& io, std::string_view command, const ChannelExchange& operation) {
  const std::int32_t address = args.Int("address");
  const int retries = args.IntOr("retries", 0);
  const bool has_channel = args.Has("channel");
  const std::string& channel_text = has_channel ? args.Text("channel") : std::string();
  const bool list = channel_text.find_first_of(",-") != std::string::npos;
  const std::vector<std::int32_t> channels =
      list ? args.Channels("channel") : std::vector<std::int32_t>{has_channel ? args.Int("channel") : -1};

  Connection connection;
  if (const int code = OpenConnection(args, io, korvane::ReplyDeadlineMs, connection); code != ExitOk) {
    // The object the first channel's exchange would have given (the ones after it fail the same way).
    if (args.Flag("json")) {
      JsonObject json;
      json.Add("command", command).Add("address", address);
      if (has_channel) json.Add("channel", channels.front());
      json.AddStatus(StatusPortNotOpen).Add("message", connection.failure);
      io.out << (list ? "[" + json.str() + "]" : json.str()) << '\n';
      io.out.flush();
    }
    return code;
  }

  std::vector<std::string> json;
  int exit_code = ExitOk;
  for (const std::int32_t channel : channels) {
    ExchangeResult result;
    int tries = 0;
    do {
      result = ExchangeResult();
      result.json.Add("command", command).Add("address", address);
      operation(*connection.port, address, channel, result);
      ++tries;
    } while (Retryable(result.status) && tries <= retries);
    result.json.AddStatus(result.status);
    if (args.Has("retries")) result.json.Add("tries", static_cast<std::int64_t>(tries));

    std::string message;
    if (result.status == StatusPortNotOpen) {
      message = "cannot open " + connection.device + OpenReason(*connection.port, connection.device);
    } else if (result.status != StatusOk) {
      message = FailureMessage(result.status, address, connection.timeout_ms, connection.device);
      if (tries > 1) message += " (" + Tries(tries) + ")";
    }
    if (!message.empty()) result.json.Add("message", message);

    if (args.Flag("json")) {
      json.push_back(result.json.str());
    } else {
      for (const std::string& line : result.lines)
        io.out << line << (tries > 1 ? " (" + Tries(tries) + ")" : "") << '\n';
      io.out.flush();
    }
    if (!message.empty()) io.err << "korvane: " << message << '\n';
    if (exit_code == ExitOk) exit_code = ExitCodeFor(result.status);
    if (result.status == StatusPortNotOpen) break;  // the channels after it would fail the same way
  }
  if (args.Flag("json")) {
    if (list) {
      io.out << '[';
      for (std::size_t i = 0; i < json.size(); ++i) io.out << (i > 0 ? "," : "") << json[i];
      io.out << "]\n";
    } else {
      io.out << json.front() << '\n';
    }
  }
  io.out.flush();
  return exit_code;
}

std::string Module(std::int32_t address) { return "module " + std::to_string(address) + " "; }

// "0101" for a 4-bit word, "1111 0000 1010 0101" for a 16-bit one.
std::string Binary(std::int32_t bits, int width) {
  std::string text;
  for (int bit = width - 1; bit >= 0; --bit) {
    text += ((static_cast<std::uint32_t>(bits) >> bit) & 1u) ? '1' : '0';
    if (bit > 0 && bit % 4 == 0) text += ' ';
  }
  return text;
}

using DigitalRead = korvane::Result<std::int32_t> (*)(korvane::Port&, std::int32_t, std::int32_t);
using WordRead = korvane::Result<std::int32_t> (*)(korvane::Port&, std::int32_t);

int RunDigitalInput(const Args& args, Io& io, std::string_view command, std::string_view what, DigitalRead read) {
  return RunOperation(args, io, command,
                      [&](korvane::Port& port, std::int32_t address, std::int32_t channel, ExchangeResult& result) {
    result.json.Add("channel", channel);
    const auto [status, state] = read(port, address, channel);
    result.status = status;
    if (result.status != StatusOk) return;
    // "value", as every reading is called; "state" as well, for callers of the
    // versions that had only that.
    result.json.Add("value", state).Add("state", state);
    result.lines.push_back(Module(args.Int("address")) + std::string(what) + " " + std::to_string(channel) + ": " +
                           std::to_string(state));
  });
}

int RunDigitalWord(const Args& args, Io& io, std::string_view command, int width, WordRead read) {
  return RunOperation(args, io, command,
                      [&](korvane::Port& port, std::int32_t address, std::int32_t, ExchangeResult& result) {
    const auto [status, bits] = read(port, address);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("value", bits).Add("bits", bits);  // "bits" kept beside it, as "state" is
    result.lines.push_back(Module(args.Int("address")) + "digital inputs 0-" + std::to_string(width - 1) + ": " +
                           std::to_string(bits) + " (binary " + Binary(bits, width) + ")");
  });
}

}  // namespace

int RunAin(const Args& args, Io& io) {
  const std::optional<UnitScaling> units = ScalingOption(args, Key(korvane::Op::ADIn));
  return RunOperation(args, io, Key(korvane::Op::ADIn),
                      [&](korvane::Port& port, std::int32_t address, std::int32_t channel, ExchangeResult& result) {
    result.json.Add("channel", channel);
    const auto [status, value] = korvane::ADIn(port, address, channel);
    result.status = status;
    if (result.status != StatusOk) return;
    const std::string line = Module(args.Int("address")) + "analog input " + std::to_string(channel) + ": ";
    if (!units) {
      result.json.Add("value", static_cast<double>(value));
      result.lines.push_back(line + FormatNumber(value));
      return;
    }
    // In units, with the counts beside them, as the gateway publishes a described channel.
    const double scaled = units->scaling.Value(value);
    result.json.Add("value", scaled).Add("raw", static_cast<double>(value));
    if (!units->unit.empty()) result.json.Add("unit", units->unit);
    result.lines.push_back(line + FormatNumber(scaled) + (units->unit.empty() ? "" : " " + units->unit) + " (" +
                           FormatNumber(value) + " counts)");
  });
}

int RunAin8(const Args& args, Io& io) {
  return RunOperation(args, io, Key(korvane::Op::AD8In),
                      [&](korvane::Port& port, std::int32_t address, std::int32_t, ExchangeResult& result) {
    const auto [status, values] = korvane::AD8In(port, address);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("values", std::vector<std::int32_t>(std::begin(values), std::end(values)));
    for (int channel = 0; channel < 8; ++channel) {
      result.lines.push_back(Module(args.Int("address")) + "analog input " + std::to_string(channel) + ": " +
                             std::to_string(values[channel]));
    }
  });
}

int RunAout(const Args& args, Io& io) {
  // A value the module would get clamped is a usage error, found before the port is opened.
  if (const std::string why = korvane::DAOutValueRefusal(args.Number("value")); !why.empty()) {
    io.err << "korvane aout: " << why << "; nothing was sent\nTry 'korvane aout --help' for more information.\n";
    return ExitUsage;
  }
  return RunOperation(args, io, Key(korvane::Op::DAOut),
                      [&](korvane::Port& port, std::int32_t address, std::int32_t channel, ExchangeResult& result) {
    const auto value = static_cast<float>(args.Number("value"));
    result.json.Add("channel", channel).Add("value", static_cast<double>(korvane::DAOutValue(value)));
    result.status = korvane::DAOut(port, address, channel, value).status;
    if (result.status != StatusOk) return;
    result.lines.push_back(Module(args.Int("address")) + "analog output " + std::to_string(channel) + " set to " +
                           std::to_string(korvane::DAOutValue(value)));
  });
}

int RunDin(const Args& args, Io& io) {
  return RunDigitalInput(args, io, Key(korvane::Op::DigIn), "digital input", korvane::DigIn);
}

int RunDinx(const Args& args, Io& io) {
  return RunDigitalInput(args, io, Key(korvane::Op::DigInExt), "extended digital input", korvane::DigInExt);
}

int RunDin4(const Args& args, Io& io) { return RunDigitalWord(args, io, Key(korvane::Op::Dig4In), 4, korvane::Dig4In); }

int RunDin16(const Args& args, Io& io) {
  return RunDigitalWord(args, io, Key(korvane::Op::Dig16In), 16, korvane::Dig16In);
}

int RunDout(const Args& args, Io& io) {
  return RunOperation(args, io, Key(korvane::Op::DigOut),
                      [&](korvane::Port& port, std::int32_t address, std::int32_t channel, ExchangeResult& result) {
    const std::int32_t state = args.Int("state");
    result.json.Add("channel", channel).Add("value", state).Add("state", state);  // "state" kept beside it
    result.status = korvane::DigOut(port, address, channel, state).status;
    if (result.status != StatusOk) return;
    result.lines.push_back(Module(args.Int("address")) + "digital output " + std::to_string(channel) + " set to " +
                           std::to_string(state));
  });
}

namespace {

// How the library would read the reply to `frame`: the command letter after
// "#" and the address decides, as the channel operations do.
korvane::Command CommandFor(const std::string& frame) {
  // Steps over an optional "#", an optional minus sign and the digits of the address. For "#12A3$"
  // it starts at 1, passes "12" and stops at "A"; the channel digit after the letter is not looked
  // at.
  std::size_t at = frame.empty() || frame[0] != '#' ? 0 : 1;
  if (at < frame.size() && frame[at] == '-') ++at;
  while (at < frame.size() && frame[at] >= '0' && frame[at] <= '9') ++at;
  // A frame that ends within the address has no letter, and the zero character stands in for it.
  const char letter = at < frame.size() ? frame[at] : '\0';
  const korvane::Operation* row = korvane::FindOperationByLetter(letter);
  // A letter missing from the table is no reason to refuse the frame: it goes out as typed, with
  // the ETX marker ending the reply and the data kind deciding how it is read.
  if (row == nullptr) return {frame, korvane::EtxMarker, korvane::CommandKind::DataCommand};
  return {frame, row->stop_marker, row->kind};
}

}  // namespace

int RunSend(const Args& args, Io& io) {
  const std::string& frame = args.Text("FRAME");
  if (frame.empty()) throw UsageError("korvane send: FRAME is empty");
  for (const char c : frame) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) {
      throw UsageError("korvane send: FRAME must be printable ASCII; byte " + korvane::EscapeBytes(std::string(1, c)) +
                       " is not (nothing was sent)");
    }
  }
  Connection connection;
  if (const int code = OpenConnection(args, io, korvane::ReplyDeadlineMs, connection,
                                      {JsonObject().Add("command", "send").Add("frame", frame)});
      code != ExitOk) {
    return code;
  }
  const korvane::Reply reply = korvane::RunCommand(*connection.port, CommandFor(frame));

  std::string message;
  if (reply.status == StatusPortNotOpen) {
    message = "cannot open " + connection.device + OpenReason(*connection.port, connection.device);
  } else if (reply.status == StatusNoReply) {
    message = "no reply on " + connection.device + " within " + std::to_string(connection.timeout_ms) + " ms";
  }
  if (args.Flag("json")) {
    JsonObject json;
    json.Add("command", "send").Add("device", connection.device).Add("frame", frame);
    json.Add("reply", reply.text).Add("reply_escaped", korvane::EscapeBytes(reply.text)).AddStatus(reply.status);
    if (!message.empty()) json.Add("message", message);
    io.out << json.str() << '\n';
  } else {
    io.out << "sent   " << frame << '\n';
    io.out << "reply  " << korvane::EscapeBytes(reply.text) << '\n';
    io.out << "status " << reply.status << " (" << StatusName(reply.status) << ")\n";
  }
  io.out.flush();
  if (!message.empty()) io.err << "korvane: " << message << '\n';
  return ExitCodeFor(reply.status);
}

}  // namespace korvane::cli
