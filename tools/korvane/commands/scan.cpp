// SPDX-License-Identifier: MIT
// korvane scan: probe every address in a range with a digital input read and
// list the modules that answered. An "ER" or an unreadable reply still means
// something answers at that address.
//
// Replies carry no address: a module that answers after the probe time would
// be heard during the probe of a later address. After a silent probe the
// port's late-reply guard keeps the line quiet first, and a reply that comes
// in it sends the scan back over the silent addresses (below). A module later
// still is heard during a later probe; so every hit is confirmed by a
// second probe once the line has been quiet for the probe time, and a reply
// that the second probe does not repeat, or bytes that arrive after a reply,
// send the scan back over the addresses that stayed silent just before, newest
// first, each probed on a quiet line with a long deadline: the one that
// answers then is a module that answers only late, reported as such.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands/scan_config.h"
#include "commands/subcommands.h"
#include "common/commands.h"
#include "common/connection.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/statuses.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/line.h"
#include "korvane/lines/line_url.h"
#include "korvane/status.h"

namespace korvane::cli {
namespace {

inline constexpr std::uint32_t ScanTimeoutMs = 100;
inline constexpr int BarWidth = 30;
// A late module is looked for with LateFactor times the probe time (at most
// LateCapMs, at least the probe time), among the last LateFactor silent
// addresses: an earlier one's reply would have been heard before.
inline constexpr std::uint32_t LateFactor = 10;
inline constexpr std::uint32_t LateCapMs = 3000;

struct Found {
  std::int32_t address;
  std::int32_t status;
  bool late = false;
  std::uint32_t reply_ms = 0;  // late: how long the reply took
};

struct Probe {
  std::int32_t status;
  std::uint32_t ms;
};

bool Fatal(std::int32_t status) { return status == StatusPortNotOpen || status == StatusOutOfMemory; }

// The probes on one port.
class Prober {
 public:
  Prober(korvane::Port& port, std::uint32_t probe_ms)
      : port_(port),
        probe_ms_(probe_ms),
        late_ms_(static_cast<std::uint32_t>(std::clamp<std::uint64_t>(std::uint64_t{probe_ms} * LateFactor, probe_ms,
                                                                      std::max(LateCapMs, probe_ms)))) {}

  std::uint32_t probe_ms() const { return probe_ms_; }
  std::uint32_t late_ms() const { return late_ms_; }

  // After a probe that got no reply: waits for the port's late-reply guard;
  // true when a reply came in it, late.
  bool Settle() { return port_.SettleLine(); }

  // One digital input read at `address` with a reply deadline of `deadline_ms`.
  Probe At(std::int32_t address, std::uint32_t deadline_ms) {
    port_.set_reply_deadline_ms(deadline_ms);
    const std::uint32_t start = port_.clock().NowMs();
    const std::int32_t status = korvane::DigIn(port_, address, 0).status;
    return {status, port_.clock().NowMs() - start};
  }

  // Reads and drops what comes in until the line has been quiet for the probe
  // time, and, when `since` is given, until the late deadline has passed since
  // that tick (noise that goes on ends it after twice the late deadline); true
  // when anything came.
  bool QuietLine(std::optional<std::uint32_t> since = std::nullopt) {
    const std::uint32_t start = port_.clock().NowMs();
    const std::uint32_t listen_ms =
        since ? static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{late_ms_} - (start - *since))) : 0;
    return port_.DrainUntilQuiet(probe_ms_, listen_ms, 2 * late_ms_);
  }

  std::uint32_t Now() const { return port_.clock().NowMs(); }

 private:
  korvane::Port& port_;
  std::uint32_t probe_ms_;
  std::uint32_t late_ms_;
};

void DrawProgress(std::ostream& err, std::int64_t done, std::int64_t total, std::size_t found) {
  const auto filled = static_cast<int>(total == 0 ? BarWidth : done * BarWidth / total);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(BarWidth - filled), '.');
  err << "\rscanning [" << bar << "] " << done << "/" << total << ", " << found << " found" << std::flush;
}

std::string HowItAnswered(const Found& module, std::uint32_t probe_ms) {
  std::string how(ToolStatusOf(module.status).answered);
  if (module.late) {
    how += " only late (after " + std::to_string(module.reply_ms) + " ms; the probe waits " + std::to_string(probe_ms) +
           " ms)";
  }
  return how;
}

// What probing a range found.
struct ScanOutcome {
  std::vector<Found> found;  // by address
  std::int64_t probed = 0;   // addresses probed at least once
  bool interrupted = false;  // stopped by Ctrl-C
  int failure = ExitOk;      // the exit status of a status that ends the scan (the port lost, out of memory)
};

// Probes every address from `from` to `to` on the prober's port, drawing the
// progress bar on standard error when `progress`, until done, stopped or a
// status that ends the scan.
ScanOutcome ProbeRange(Prober& probe, Io& io, std::int32_t from, std::int32_t to, bool progress) {
  ScanOutcome outcome;
  std::vector<Found>& found = outcome.found;
  const std::int64_t total = static_cast<std::int64_t>(to) - from + 1;
  // The addresses that gave no reply since the line was last known quiet,
  // newest last, and when the newest was probed.
  std::vector<std::int32_t> silent;
  std::uint32_t newest_silent_at = 0;
  // Finds the module whose late reply was heard among `candidates`, newest
  // first; false on a fatal status.
  auto find_late = [&](const std::vector<std::int32_t>& candidates) {
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      if (io.StopRequested()) {
        outcome.interrupted = true;
        return true;
      }
      probe.QuietLine();
      const Probe p = probe.At(*it, probe.late_ms());
      if (Fatal(p.status)) {
        outcome.failure = ExitCodeFor(p.status);
        return false;
      }
      if (p.status != StatusNoReply) {
        found.push_back({*it, p.status, true, p.ms});
        return true;
      }
    }
    return true;
  };
  for (std::int64_t a = from; a <= to; ++a) {
    if (io.StopRequested()) {
      outcome.interrupted = true;
      break;
    }
    const auto address = static_cast<std::int32_t>(a);
    if (progress) DrawProgress(io.err, a - from, total, found.size());
    outcome.probed = a - from + 1;
    const std::uint32_t probed_at = probe.Now();
    const Probe first = probe.At(address, probe.probe_ms());
    if (Fatal(first.status)) {
      outcome.failure = ExitCodeFor(first.status);
      break;
    }
    if (first.status == StatusNoReply) {
      silent.push_back(address);
      newest_silent_at = probed_at;
      if (silent.size() > LateFactor) silent.erase(silent.begin());
      // A reply within the guard is a late one, most likely of this address:
      // it is never taken as the next address's.
      if (probe.Settle()) {
        if (!find_late(silent)) break;
        silent.clear();
      }
      continue;
    }
    // A hit: the reply may be a late one of an earlier address, and a late
    // reply of an earlier address may still come. Asked again on a quiet
    // line, the module at this address answers again.
    const bool more_came =
        probe.QuietLine(silent.empty() ? std::nullopt : std::optional<std::uint32_t>(newest_silent_at));
    const Probe second = probe.At(address, probe.probe_ms());
    if (Fatal(second.status)) {
      outcome.failure = ExitCodeFor(second.status);
      break;
    }
    if (second.status != StatusNoReply) {
      found.push_back({address, second.status});
    } else {
      silent.push_back(address);
    }
    if ((second.status == StatusNoReply || more_came) && !find_late(silent)) break;
    silent.clear();
  }
  // The last silent addresses' late replies come after the scan.
  if (outcome.failure == ExitOk && !outcome.interrupted && !silent.empty() && probe.QuietLine(newest_silent_at)) {
    find_late(silent);
  }
  std::sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.address < y.address; });
  if (progress) {
    if (outcome.failure == ExitOk && !outcome.interrupted) DrawProgress(io.err, total, total, found.size());
    io.err << '\n';
  }
  return outcome;
}

// The scan's result as one JSON object.
std::string ScanJson(const Connection& connection, std::int32_t from, std::int32_t to, const ScanOutcome& outcome) {
  std::vector<std::int32_t> addresses;
  std::string modules = "[";
  for (const Found& module : outcome.found) {
    addresses.push_back(module.address);
    if (modules.size() > 1) modules += ",";
    JsonObject entry;
    entry.Add("address", module.address).AddStatus(module.status).Add("late", module.late);
    if (module.late) entry.Add("reply_ms", static_cast<std::int64_t>(module.reply_ms));
    modules += entry.str();
  }
  modules += "]";
  JsonObject json;
  json.Add("command", "scan")
      .Add("from", from)
      .Add("to", to)
      .Add("timeout_ms", static_cast<std::int64_t>(connection.timeout_ms));
  json.Add("complete", !outcome.interrupted)
      .Add("probed", outcome.probed)
      .Add("found", addresses)
      .AddRaw("modules", modules);
  return json.str();
}

// The scan's result in words: a line per module found, then the count.
std::string ScanText(const Connection& connection, std::int32_t from, std::int32_t to, const ScanOutcome& outcome) {
  const std::vector<Found>& found = outcome.found;
  std::string text;
  for (const Found& module : found) {
    text += "module " + std::to_string(module.address) + " " + HowItAnswered(module, connection.timeout_ms) + "\n";
  }
  text += (found.empty() ? "no module" : std::to_string(found.size()) + (found.size() == 1 ? " module" : " modules")) +
          " found at addresses " + std::to_string(from) + "-" + std::to_string(to);
  if (outcome.interrupted) {
    text += " (scan interrupted after probing " + std::to_string(outcome.probed) + " of " +
            std::to_string(static_cast<std::int64_t>(to) - from + 1) + " addresses)";
  }
  return text + "\n";
}

// Tells what the probe found, in words or as JSON, and returns the exit status.
int ReportScan(const Args& args, Io& io, const Connection& connection, std::int32_t from, std::int32_t to,
               const ScanOutcome& outcome) {
  const std::vector<Found>& found = outcome.found;
  const std::int64_t total = static_cast<std::int64_t>(to) - from + 1;
  const std::int64_t probed = outcome.probed;
  const bool interrupted = outcome.interrupted;
  const int failure = outcome.failure;
  if (failure != ExitOk) {
    io.err << "korvane: " << (failure == ExitCannotOpen ? "lost the port " + connection.device : "out of memory")
           << '\n';
    return failure;
  }

  const std::string range = std::to_string(from) + "-" + std::to_string(to);
  if (args.Flag("json")) {
    io.out << ScanJson(connection, from, to, outcome) << '\n';
  } else {
    io.out << ScanText(connection, from, to, outcome);
  }
  io.out.flush();
  if (interrupted) {
    io.err << "korvane: scan stopped after probing " << probed << " of " << total << " addresses; " << found.size()
           << (found.size() == 1 ? " module" : " modules") << " found\n";
    return ExitInterrupted;
  }
  if (found.empty()) {
    io.err << "korvane: no module answered at addresses " << range << " within " << connection.timeout_ms
           << " ms each\n";
    return ExitNoReply;
  }
  return ExitOk;
}

// Where --write-config puts the configuration and what goes in it beyond
// the scan.
struct ConfigTarget {
  std::string path;  // "-": standard output
  bool replace = false;
  std::string broker_host = "127.0.0.1";
  std::int32_t broker_port = 1883;

  bool to_stdout() const { return path == "-"; }
};

// --broker HOST[:PORT], "[ADDRESS]:PORT" for an IPv6 address with a port.
void ReadBroker(const std::string& text, ConfigTarget& target) {
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
      throw UsageError("korvane scan: --broker '" + text + "' is HOST, HOST:PORT or [ADDRESS]:PORT");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (const std::size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) throw UsageError("korvane scan: --broker '" + text + "' names no host");
  target.broker_host = host;
  if (text.size() > host.size() && port.empty()) throw UsageError("korvane scan: --broker '" + text + "' has no port");
  if (!port.empty()) {
    const auto number = ParseInteger("the --broker port", port, 1, 65535);
    if (!number) throw UsageError("korvane scan: " + number.reason());
    target.broker_port = static_cast<std::int32_t>(*number);
  }
}

// The --write-config options, checked before anything is sent; nullopt
// without --write-config. Throws UsageError.
std::optional<ConfigTarget> ReadConfigTarget(const Args& args, const std::string& device) {
  if (!args.Has("write-config")) {
    for (const char* option : {"force", "broker"}) {
      if (args.Has(option)) throw UsageError("korvane scan: --" + std::string(option) + " needs --write-config FILE");
    }
    return std::nullopt;
  }
  ConfigTarget target;
  target.path = args.Text("write-config");
  target.replace = args.Flag("force");
  if (args.Has("broker")) ReadBroker(args.Text("broker"), target);
  if (target.to_stdout() && args.Flag("json"))
    throw UsageError("korvane scan: --json and --write-config - would both write to standard output");
  if (!IsUtf8(device) || !IsUtf8(target.broker_host))
    throw UsageError("korvane scan: a TOML file holds only UTF-8, and the device or the broker's host is not");
  return target;
}

// Tries the reads on every module found and writes the configuration;
// returns the exit status.
int WriteConfig(const ConfigTarget& target, Io& io, const Connection& connection, const std::string& device,
                std::int32_t baud, std::int32_t from, std::int32_t to, const ScanOutcome& outcome) {
  std::vector<ModuleSurvey> modules;
  for (const Found& found : outcome.found) modules.push_back({found.address, found.late, found.reply_ms, 0, {}});
  const std::uint32_t line_timeout_ms = LineTimeoutMs(connection.timeout_ms, modules);
  for (ModuleSurvey& module : modules) {
    if (module.address < GatewayAddressMin || module.address > GatewayAddressMax) continue;
    module.deadline_ms = line_timeout_ms;
    const SurveyOutcome survey = SurveyModule(*connection.port, io, module);
    if (survey.interrupted) {
      io.err << "korvane: stopped while trying the reads of module " << module.address
             << "; no configuration written\n";
      return ExitInterrupted;
    }
    if (survey.fatal_status != 0) {
      io.err << "korvane: "
             << (survey.fatal_status == StatusPortNotOpen ? "lost the port " + connection.device : "out of memory")
             << "; no configuration written\n";
      return ExitCodeFor(survey.fatal_status);
    }
  }
  ScannedLine line;
  line.device = device;
  line.baud = baud;
  line.line_timeout_ms = line_timeout_ms;
  line.from = from;
  line.to = to;
  line.broker_host = target.broker_host;
  line.broker_port = target.broker_port;
  std::string why;
  const std::optional<std::string> text = StartingConfig(line, modules, &why);
  if (!text) {
    io.err << "korvane: " << why << "; no configuration written\n";
    return ExitNoReply;
  }
  if (target.to_stdout()) {
    io.out << *text;
    io.out.flush();
    return ExitOk;
  }
  // A URL's user information is a secret: the file is then its owner's alone.
  const bool secret = korvane::ShownDevice(device) != device;
  switch (WriteWholeFile(target.path, *text, target.replace, secret, &why)) {
    case WriteOutcome::Written:
      io.err << "korvane: wrote " << target.path << "; check it with korvane serve --config " << target.path
             << " --check\n";
      return ExitOk;
    case WriteOutcome::Exists:
      io.err << "korvane scan: " << target.path << " exists (it appeared during the scan); --force replaces it\n";
      return ExitUsage;
    case WriteOutcome::Failed:
      break;
  }
  io.err << "korvane: cannot write " << target.path << ": " << why << "\n";
  return ExitCannotWrite;
}

}  // namespace

int RunScan(const Args& args, Io& io) {
  const std::int32_t from = args.IntOr("from", 0);
  const std::int32_t to = args.IntOr("to", 255);
  if (from > to)
    throw UsageError("korvane scan: --from " + std::to_string(from) + " is above --to " + std::to_string(to));
  // The line as the gateway opens it, user information and all, and from
  // wherever it runs: a relative path made absolute.
  std::string device = args.Has("device") ? args.Text("device") : korvane::ComDeviceName(args.Int("port"));
#if !defined(_WIN32)
  if (!device.empty() && device.front() != '/' && device.find("://") == std::string::npos) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(device, error);
    if (!error) device = absolute.string();
  }
#endif
  const std::optional<ConfigTarget> target = ReadConfigTarget(args, device);
  if (target && !target->to_stdout()) {
    if (const std::string why = CannotWriteAt(target->path); !why.empty()) {
      io.err << "korvane: cannot write " << target->path << ": " << why << '\n';
      return ExitCannotWrite;
    }
    // A look now spares the scan; the write itself never replaces it either.
    std::error_code error;
    if (!target->replace && std::filesystem::exists(std::filesystem::symlink_status(target->path, error)))
      throw UsageError("korvane scan: " + target->path + " exists; --force replaces it");
  }

  io.CatchStop();
  Connection connection;
  if (const int code = OpenConnection(args, io, ScanTimeoutMs, connection, {JsonObject().Add("command", "scan")});
      code != ExitOk)
    return code;
  connection.port->set_late_reply_guard(true);

  Prober probe(*connection.port, connection.timeout_ms);
  const ScanOutcome outcome = ProbeRange(probe, io, from, to, io.err_is_tty);
  // The configuration alone goes to standard output; the list then to stderr.
  Io shown{target && target->to_stdout() ? io.err : io.out, io.err};
  shown.err_is_tty = io.err_is_tty;
  const int code = ReportScan(args, shown, connection, from, to, outcome);
  if (!target || code != ExitOk) return code;
  return WriteConfig(*target, io, connection, device, args.IntOr("baud", DefaultBaud), from, to, outcome);
}

}  // namespace korvane::cli
