// korvane scan: probe every address in a range with a digital input read and
// list the modules that answered. An "ER" or an unreadable reply still means
// something answers at that address.
#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "connection.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "report.h"

namespace korvane::cli {
namespace {

// Passed to OpenConnection, while the messages print connection.timeout_ms, the value in force. At
// 100 ms the 256 addresses of the default range cost about 25.6 s when none answers.
inline constexpr std::uint32_t kScanTimeoutMs = 100;
inline constexpr int kBarWidth = 30;

// One address that answered. The loop in RunScan keeps out StatusNoReply, StatusPortNotOpen and
// StatusOutOfMemory, so status is an answer of some kind; HowItAnswered relies on that in its
// default case.
struct Found {
  std::int32_t address;
  std::int32_t status;
};

void DrawProgress(std::ostream& err, std::int64_t done, std::int64_t total, std::size_t found) {
  // Integer division rounds down, so 64 of 256 fills 64 * 30 / 256 = 7 cells and the bar is full
  // only at the end. A total of 0 counts as full instead of dividing by zero.
  const auto filled = static_cast<int>(total == 0 ? kBarWidth : done * kBarWidth / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  err << "\rscanning [" << bar << "] " << done << "/" << total << ", " << found << " found" << std::flush;
}

std::string_view HowItAnswered(std::int32_t status) {
  switch (status) {
    case StatusOk: return "answered";
    case StatusModuleError: return "answered with an error";
    default: return "answered, but the reply could not be read";
  }
}

}  // namespace

int RunScan(const Args& args, Io& io) {
  const std::int32_t from = args.IntOr("from", 0);
  const std::int32_t to = args.IntOr("to", 255);
  if (from > to) throw UsageError("korvane scan: --from " + std::to_string(from) + " is above --to " + std::to_string(to));

  io.CatchStop();
  Connection connection;
  if (const int code = OpenConnection(args, io, kScanTimeoutMs, connection); code != ExitOk) return code;

  const bool progress = io.err_is_tty;
  // 64 bits, like the loop counter: the count could overflow 32 bits for a wide range, and a
  // 32-bit counter could not step past the largest --to.
  const std::int64_t total = static_cast<std::int64_t>(to) - from + 1;
  std::vector<Found> found;
  int failure = ExitOk;
  bool interrupted = false;
  for (std::int64_t address = from; address <= to; ++address) {
    if (io.StopRequested()) {
      interrupted = true;
      break;
    }
    if (progress) DrawProgress(io.err, address - from, total, found.size());
    const std::int32_t status = korvane::DigIn(*connection.port, static_cast<std::int32_t>(address), 0).status;
    // These two concern the connection or the process rather than one address, so going on to the
    // next address would be pointless.
    if (status == StatusPortNotOpen || status == StatusOutOfMemory) {
      failure = ExitCodeFor(status);
      break;
    }
    if (status != StatusNoReply) found.push_back({static_cast<std::int32_t>(address), status});
  }
  if (progress) {
    // The full bar is drawn only after a complete scan; otherwise the last one stays and shows how
    // far it got.
    if (failure == ExitOk && !interrupted) DrawProgress(io.err, total, total, found.size());
    io.err << '\n';
  }
  if (failure != ExitOk) {
    io.err << "korvane: " << (failure == ExitCannotOpen ? "lost the port " + connection.device : "out of memory")
           << '\n';
    return failure;
  }

  const std::string range = std::to_string(from) + "-" + std::to_string(to);
  if (args.Flag("json")) {
    std::vector<std::int32_t> addresses;
    std::string modules = "[";
    for (const Found& module : found) {
      addresses.push_back(module.address);
      if (modules.size() > 1) modules += ",";
      modules += JsonObject().Add("address", module.address).AddStatus(module.status).str();
    }
    modules += "]";
    JsonObject json;
    json.Add("command", "scan").Add("from", from).Add("to", to).Add("timeout_ms", static_cast<std::int64_t>(connection.timeout_ms));
    json.Add("complete", !interrupted).Add("found", addresses).AddRaw("modules", modules);
    io.out << json.str() << '\n';
  } else {
    for (const Found& module : found) io.out << "module " << module.address << " " << HowItAnswered(module.status) << '\n';
    io.out << (found.empty() ? "no module" : std::to_string(found.size()) + (found.size() == 1 ? " module" : " modules"))
           << " found at addresses " << range << (interrupted ? " (scan interrupted)" : "") << '\n';
  }
  io.out.flush();
  // Comes after the normal output in both forms, so a script still gets its JSON and learns from
  // the exit status that nothing answered.
  if (found.empty()) {
    io.err << "korvane: no module answered at addresses " << range << " within " << connection.timeout_ms
           << " ms each\n";
    return ExitNoReply;
  }
  return ExitOk;
}

}  // namespace korvane::cli
