// SPDX-License-Identifier: MIT
// korvane watch: read a module's chosen channels every interval. On a terminal
// it redraws a table in place (with a sparkline of each analog channel's recent
// values); otherwise it prints one line per round, or one JSON object per round
// with --json. --csv appends every reading to a file.
#include "commands/watch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>
#include <vector>

#include "commands/subcommands.h"
#include "common/commands.h"
#include "common/connection.h"
#include "common/output_file.h"
#include "common/report.h"
#include "common/scaling.h"
#include "common/timestamp.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/korvane.h"
#include "korvane/transaction.h"

namespace korvane::cli {
namespace {

using SteadyClock = std::chrono::steady_clock;

inline constexpr std::size_t HistoryLength = 24;
// The longest single sleep between rounds, so a stop request is noticed within about this time
// even when the interval is long.
inline constexpr auto StopPollInterval = std::chrono::milliseconds(20);

// What watch reads: rows of the core's operations table (their key names the
// option, the CSV and JSON kind), each with its name in the table.
struct Kind {
  korvane::Op op;
  std::string_view words;
};
constexpr Kind Kinds[] = {{korvane::Op::ADIn, "analog input"},
                          {korvane::Op::DigIn, "digital input"},
                          {korvane::Op::DigInExt, "extended input"}};

struct Watched {
  const Kind* kind;
  std::int32_t channel;
  std::int32_t status = StatusNoReply;
  double value = 0.0;
  std::deque<double> history;  // analog values that were read, oldest first
  // An analog input's --scale, --offset, --precision, --unit: `value` is in
  // units and `raw` the counts; null: `value` is the counts.
  const UnitScaling* units = nullptr;
  double raw = 0.0;
};

std::string_view KindKey(const Kind* kind) { return korvane::OperationOf(kind->op).key; }
std::string_view KindWords(const Kind* kind) { return kind->words; }

void Read(korvane::Port& port, std::int32_t address, Watched& watched) {
  const korvane::OpResult r =
      korvane::Perform(port, korvane::OperationOf(watched.kind->op), {address, watched.channel, 0.0f, 0});
  watched.status = r.status;
  watched.value = r.values[0];
  watched.raw = r.values[0];
  if (watched.units != nullptr && watched.status == StatusOk) watched.value = watched.units->scaling.Value(watched.raw);
  if (watched.status == StatusOk && watched.kind->op == korvane::Op::ADIn) {
    watched.history.push_back(watched.value);
    if (watched.history.size() > HistoryLength) watched.history.pop_front();
  }
}

std::string ValueText(const Watched& watched) {
  if (watched.status != StatusOk) return "-";
  const bool unit = watched.units != nullptr && !watched.units->unit.empty();
  return FormatNumber(watched.value) + (unit ? " " + watched.units->unit : "");
}

class Screen {
 public:
  explicit Screen(std::ostream& out) : out_(out) { out_ << "\x1b[?25l"; }  // hide the cursor
  ~Screen() { out_ << "\x1b[?25h" << std::flush; }                         // and show it again
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void Draw(const std::vector<std::string>& lines) {
    // After a draw the cursor rests on the line below the table, so going up by the number of
    // lines drawn lands on the first: two channels make four lines, heading and column names
    // included. This counts on each line taking one terminal row. The first draw has nothing to go
    // back over.
    if (drawn_ > 0) out_ << "\x1b[" << drawn_ << "F";  // back to the table's first line
    out_ << "\x1b[J";                                  // and clear it
    for (const std::string& line : lines) out_ << line << '\n';
    out_ << std::flush;
    drawn_ = lines.size();
  }

 private:
  std::ostream& out_;
  std::size_t drawn_ = 0;
};

std::vector<std::string> Table(std::int32_t address, std::int32_t interval_ms, std::int64_t round,
                               const std::vector<Watched>& watched) {
  std::vector<std::string> lines;
  lines.push_back("module " + std::to_string(address) + ", every " + std::to_string(interval_ms) + " ms, round " +
                  std::to_string(round) + " (Ctrl-C stops)");
  char row[160];
  std::snprintf(row, sizeof row, "%-22s %10s  %-14s %s", "input", "value", "status", "recent");
  lines.emplace_back(row);
  for (const Watched& w : watched) {
    const std::string name = std::string(KindWords(w.kind)) + " " + std::to_string(w.channel);
    const std::vector<double> recent(w.history.begin(), w.history.end());
    std::snprintf(row, sizeof row, "%-22s %10s  %-14s ", name.c_str(), ValueText(w).c_str(),
                  std::string(StatusName(w.status)).c_str());
    // The sparkline is joined on outside the fixed buffer, because its blocks take several bytes
    // each and a cut by snprintf could split one.
    lines.push_back(row + Sparkline(recent));
  }
  return lines;
}

// A failed channel keeps its place in the line, with the status name where the value would be.
std::string PlainLine(std::int64_t elapsed_ms, const std::vector<Watched>& watched) {
  std::string line = std::to_string(elapsed_ms) + " ms";
  for (const Watched& w : watched) {
    line += "  " + std::string(KindKey(w.kind)) + std::to_string(w.channel) + "=" +
            (w.status == StatusOk ? FormatNumber(w.value) : std::string(StatusName(w.status)));
  }
  return line;
}

std::string JsonLine(std::int32_t address, std::int64_t round, std::int64_t elapsed_ms,
                     const std::vector<Watched>& watched) {
  std::string readings = "[";
  for (const Watched& w : watched) {
    if (readings.size() > 1) readings += ",";
    JsonObject reading;
    reading.Add("kind", KindKey(w.kind)).Add("channel", w.channel).AddStatus(w.status);
    if (w.status == StatusOk) reading.Add("value", w.value);
    if (w.status == StatusOk && w.units != nullptr) {
      reading.Add("raw", w.raw);
      if (!w.units->unit.empty()) reading.Add("unit", w.units->unit);
    }
    readings += reading.str();
  }
  readings += "]";
  return JsonObject()
      .Add("command", "watch")
      .Add("address", address)
      .Add("round", round)
      .Add("elapsed_ms", elapsed_ms)
      .AddRaw("readings", readings)
      .str();
}

// Sleeps until `until`, waking early when the user asks to stop.
void SleepUntil(SteadyClock::time_point until, const Io& io) {
  while (!io.StopRequested()) {
    const auto now = SteadyClock::now();
    if (now >= until) return;
    // With 50 ms left this sleeps 20, 20 and then 10 ms, looking for a stop request before each.
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, StopPollInterval));
  }
}

}  // namespace

std::string Sparkline(std::span<const double> values) {
  static constexpr const char* BarBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::string line;
  for (const double value : values) {
    std::size_t level = 3;
    if (*high > *low) {
      level = static_cast<std::size_t>(std::lround((value - *low) / (*high - *low) * 7.0));
    }
    line += BarBlocks[std::min<std::size_t>(level, 7)];
  }
  return line;
}

int RunWatch(const Args& args, Io& io) {
  const std::optional<UnitScaling> units = ScalingOption(args, "watch");
  std::vector<Watched> watched;
  for (const Kind& kind : Kinds) {
    for (const std::int32_t channel : args.Channels(std::string(KindKey(&kind)))) {
      Watched w{&kind, channel, StatusNoReply, 0.0, {}, nullptr, 0.0};
      if (kind.op == korvane::Op::ADIn && units) w.units = &*units;
      watched.push_back(std::move(w));
    }
  }
  if (watched.empty()) throw UsageError("korvane watch: name the channels to watch with --ain, --din or --dinx");
  const std::int32_t address = args.Int("address");
  const std::int32_t interval_ms = args.IntOr("interval", 1000);
  const std::int64_t count = args.Has("count") ? args.Int("count") : -1;
  const bool json = args.Flag("json");

  std::ofstream csv;
  if (args.Has("csv")) {
    const std::string& path = args.Text("csv");
    if (const std::string why = OpenForAppend(path, csv); !why.empty()) {
      io.err << "korvane: cannot write " << path << ": " << why << '\n';
      return ExitCannotWrite;
    }
    if (csv.tellp() == 0) csv << "time,elapsed_ms,address,kind,channel,status,status_name,value\n";
  }

  io.CatchStop();
  Connection connection;
  if (const int code = OpenConnection(args, io, korvane::ReplyDeadlineMs, connection,
                                      {JsonObject().Add("command", "watch").Add("address", address), true});
      code != ExitOk) {
    return code;
  }
  // A late reply must not be shown as the next channel's reading.
  connection.port->set_late_reply_guard(true);

  std::unique_ptr<Screen> screen;
  // Trace lines on the same terminal would break the redrawn table.
  if (io.out_is_tty && !json && !args.Flag("trace")) screen = std::make_unique<Screen>(io.out);

  const auto started = SteadyClock::now();
  bool device_gone = false;
  for (std::int64_t round = 1; count < 0 || round <= count; ++round) {
    SleepUntil(started + std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms) * (round - 1)), io);
    if (io.StopRequested()) break;
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
    const std::string stamp = IsoTimestamp(std::chrono::system_clock::now());
    // A device that went away is reopened by the next reading; until it is
    // back the rows say port_not_open.
    bool lost = false;
    for (Watched& w : watched) {
      if (io.StopRequested()) break;
      Read(*connection.port, address, w);
      lost = lost || w.status == StatusPortNotOpen;
    }
    // A stop cut the round short: its last reading is no answer of the module's.
    if (io.StopRequested()) break;
    if (lost != device_gone) {
      io.err << "korvane: " << connection.device
             << (lost ? " is gone" + OpenReason(*connection.port, connection.device) + "; still trying" : " is back")
             << '\n';
      io.err.flush();
      device_gone = lost;
    }
    if (csv.is_open()) {
      for (const Watched& w : watched) {
        csv << stamp << ',' << elapsed_ms << ',' << address << ',' << KindKey(w.kind) << ',' << w.channel << ','
            << w.status << ',' << StatusName(w.status) << ',' << (w.status == StatusOk ? FormatNumber(w.value) : "")
            << '\n';
      }
      csv.flush();
      if (!csv) {
        io.err << "korvane: cannot write " << args.Text("csv") << '\n';
        return ExitCannotWrite;
      }
    }
    if (screen) {
      screen->Draw(Table(address, interval_ms, round, watched));
    } else {
      io.out << (json ? JsonLine(address, round, elapsed_ms, watched) : PlainLine(elapsed_ms, watched)) << '\n';
      io.out.flush();
    }
    if (!io.out) {
      io.err << "korvane: cannot write the output\n";
      return ExitCannotWrite;
    }
  }
  screen.reset();
  if (csv.is_open()) csv.close();
  return io.StopRequested() ? ExitInterrupted : ExitOk;
}

}  // namespace korvane::cli
