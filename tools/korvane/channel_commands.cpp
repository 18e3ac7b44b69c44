// The eight one-shot channel operations: open the port, run one library call,
// print its reading (text or --json) and exit with its status.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "connection.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "report.h"

namespace korvane::cli {
namespace {

// What one operation produced: its status, the JSON fields that describe it
// and, on success, the human lines.
struct Result {
  // Overwritten by the operation with the status of its library call; RunOperation then picks the
  // message and the exit code from it.
  std::int32_t status = StatusOk;
  // Filled on failure too: the command, the address and the fields added before the library call
  // stay in the object next to the status and message.
  JsonObject json;
  // Stays empty on failure, because the operations return before they push a line.
  std::vector<std::string> lines;
};

// Runs an operation on the module's address, then reports the result.
using Operation = std::function<void(korvane::Port& port, std::int32_t address, Result& result)>;

// Owns what the eight commands share: the connection, the report and the exit code. The operation
// only fills a Result and prints nothing itself, so the text and JSON forms come from the same
// run.
int RunOperation(const Args& args, Io& io, std::string_view command, const Operation& operation) {
  Connection connection;
  // When the connection cannot be set up, its code is returned at once: the operation does not run
  // and no JSON object is printed here.
  if (const int code = OpenConnection(args, io, korvane::ReplyDeadlineMs, connection); code != ExitOk) return code;
  const std::int32_t address = args.Int("address");

  Result result;
  // Added before the operation runs, so that a failed result still says what was asked of which
  // module.
  result.json.Add("command", command).Add("address", address);
  operation(*connection.port, address, result);
  result.json.AddStatus(result.status);

  std::string message;
  // OpenConnection returning ExitOk does not rule this status out; it can still come back from the
  // operation, and then the message names the device instead of the module.
  if (result.status == StatusPortNotOpen) {
    message = "cannot open " + connection.device + OpenReason(*connection.port, connection.device);
  } else if (result.status != StatusOk) {
    message = FailureMessage(result.status, address, connection.timeout_ms);
  }
  // With --json a failure is told twice, in this field and on the error stream below.
  if (!message.empty()) result.json.Add("message", message);

  if (args.Flag("json")) {
    io.out << result.json.str() << '\n';
  } else {
    for (const std::string& line : result.lines) io.out << line << '\n';
  }
  // Flushed before the message goes to the error stream, so that the two keep their order when
  // both end up on one terminal.
  io.out.flush();
  if (!message.empty()) io.err << "korvane: " << message << '\n';
  return ExitCodeFor(result.status);
}

std::string Module(std::int32_t address) { return "module " + std::to_string(address) + " "; }

// "0101" for a 4-bit word, "1111 0000 1010 0101" for a 16-bit one.
std::string Binary(std::int32_t bits, int width) {
  // Goes from the highest bit down and puts a space after bits 12, 8 and 4. Bits 5 at width 4 give
  // 0, 1, 0, 1; the lowest bit gets no space after it, so the text has no trailing blank.
  std::string text;
  for (int bit = width - 1; bit >= 0; --bit) {
    text += ((static_cast<std::uint32_t>(bits) >> bit) & 1u) ? '1' : '0';
    if (bit > 0 && bit % 4 == 0) text += ' ';
  }
  return text;
}

using DigitalRead = korvane::Result<std::int32_t> (*)(korvane::Port&, std::int32_t, std::int32_t);
using WordRead = korvane::Result<std::int32_t> (*)(korvane::Port&, std::int32_t);

// Shared by din and dinx, which differ in name, label and library function. The unqualified Result
// is the struct above; the library's template has to be written korvane::Result here.
int RunDigitalInput(const Args& args, Io& io, std::string_view command, std::string_view what, DigitalRead read) {
  return RunOperation(args, io, command, [&](korvane::Port& port, std::int32_t address, Result& result) {
    const std::int32_t channel = args.Int("channel");
    // Set before the read, so a failure report names the channel as well.
    result.json.Add("channel", channel);
    const auto [status, state] = read(port, address, channel);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("state", state);
    result.lines.push_back(Module(args.Int("address")) + std::string(what) + " " + std::to_string(channel) + ": " +
                           std::to_string(state));
  });
}

// The width shapes the label and the binary text and is not passed to the read. With width 4,
// address 7 and bits 5 the line is "module 7 digital inputs 0-3: 5 (binary 0101)".
int RunDigitalWord(const Args& args, Io& io, std::string_view command, int width, WordRead read) {
  return RunOperation(args, io, command, [&](korvane::Port& port, std::int32_t address, Result& result) {
    const auto [status, bits] = read(port, address);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("bits", bits);
    result.lines.push_back(Module(args.Int("address")) + "digital inputs 0-" + std::to_string(width - 1) + ": " +
                           std::to_string(bits) + " (binary " + Binary(bits, width) + ")");
  });
}

}  // namespace

int RunAin(const Args& args, Io& io) {
  return RunOperation(args, io, "ain", [&](korvane::Port& port, std::int32_t address, Result& result) {
    const std::int32_t channel = args.Int("channel");
    result.json.Add("channel", channel);
    const auto [status, value] = korvane::ADIn(port, address, channel);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("value", static_cast<double>(value));
    result.lines.push_back(Module(args.Int("address")) + "analog input " + std::to_string(channel) + ": " +
                           FormatNumber(value));
  });
}

// One library call brings the eight values, so a single status covers them: either eight lines are
// printed or none.
int RunAin8(const Args& args, Io& io) {
  return RunOperation(args, io, "ain8", [&](korvane::Port& port, std::int32_t address, Result& result) {
    const auto [status, values] = korvane::AD8In(port, address);
    result.status = status;
    if (result.status != StatusOk) return;
    result.json.Add("values", std::vector<std::int32_t>(std::begin(values), std::end(values)));
    // The index into the values is also the channel number shown, 0 to 7.
    for (int channel = 0; channel < 8; ++channel) {
      result.lines.push_back(Module(args.Int("address")) + "analog input " + std::to_string(channel) + ": " +
                             std::to_string(values[channel]));
    }
  });
}

int RunAout(const Args& args, Io& io) {
  return RunOperation(args, io, "aout", [&](korvane::Port& port, std::int32_t address, Result& result) {
    const std::int32_t channel = args.Int("channel");
    // Narrowed to float once, so that the report and the call below work from the same number.
    const auto value = static_cast<float>(args.Number("value"));
    // Reports what DAOutValue makes of the number and not the number as typed, in the JSON and in
    // the text line alike. It is added before the call, so a failed set still shows the value.
    result.json.Add("channel", channel).Add("value", static_cast<double>(korvane::DAOutValue(value)));
    // A set brings back no reading to print, so the status is the one part of the reply used.
    result.status = korvane::DAOut(port, address, channel, value).status;
    if (result.status != StatusOk) return;
    result.lines.push_back(Module(args.Int("address")) + "analog output " + std::to_string(channel) + " set to " +
                           std::to_string(korvane::DAOutValue(value)));
  });
}

int RunDin(const Args& args, Io& io) { return RunDigitalInput(args, io, "din", "digital input", korvane::DigIn); }

int RunDinx(const Args& args, Io& io) {
  return RunDigitalInput(args, io, "dinx", "extended digital input", korvane::DigInExt);
}

// The width has to match the word the library function reads: 4 here, 16 for din16.
int RunDin4(const Args& args, Io& io) { return RunDigitalWord(args, io, "din4", 4, korvane::Dig4In); }

int RunDin16(const Args& args, Io& io) { return RunDigitalWord(args, io, "din16", 16, korvane::Dig16In); }

int RunDout(const Args& args, Io& io) {
  return RunOperation(args, io, "dout", [&](korvane::Port& port, std::int32_t address, Result& result) {
    const std::int32_t channel = args.Int("channel");
    const std::int32_t state = args.Int("state");
    // The requested state, not one read back from the module; it is in the JSON whether or not the
    // set succeeds.
    result.json.Add("channel", channel).Add("state", state);
    result.status = korvane::DigOut(port, address, channel, state).status;
    if (result.status != StatusOk) return;
    result.lines.push_back(Module(args.Int("address")) + "digital output " + std::to_string(channel) + " set to " +
                           std::to_string(state));
  });
}

}  // namespace korvane::cli
