// SPDX-License-Identifier: MIT
// What the gateway counts of its own work: every exchange on every line (its
// module, operation, status and duration), the lines' opens and losses and
// how busy they are, the output requests and what became of them, the
// broker connection, the Modbus servers' clients and requests. The pollers,
// the broker thread and the Modbus servers feed it through short calls (one
// short lock of their line, or an atomic); the metrics, /healthz, the web
// page and the bridge read a Snapshot, a plain copy.
//
// Its memory is fixed by the configuration: one entry per configured line
// (a line a reload drops leaves an empty place that the next added line
// takes), module and operation, and windows of fixed slots (the
// last minute in MinuteSlots, the last hour in HourSlots). An exchange with
// an address the configuration does not name (a scan) counts for its line's
// busy time and rate only, never as a series of its own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.h"
#include "gateway/topics.h"
#include "korvane/operations.h"
#include "korvane/status.h"

namespace korvane::cli::serve {

namespace figures {

// A status by its place in korvane::Statuses; the last place is any status
// the table does not know ("unknown").
inline constexpr std::size_t StatusKinds = std::size(korvane::Statuses) + 1;
std::size_t StatusIndex(std::int32_t status);
std::string_view StatusKey(std::size_t index);

// Who asked for an output.
enum class Source : std::size_t { Mqtt, Modbus, Web };
inline constexpr std::size_t SourceKinds = 3;
std::string_view SourceKey(std::size_t source);
// A request's origin as a source; nullopt for the gateway's own writes
// (safe, initial and restore values), which are exchanges but no requests.
std::optional<Source> SourceOf(SetOrigin origin);

// What became of an output request: the status of its exchange (by
// StatusIndex) or, at ResultRefused, not sent at all.
inline constexpr std::size_t ResultRefused = StatusKinds;
inline constexpr std::size_t ResultKinds = StatusKinds + 1;
std::string_view ResultKey(std::size_t result);

// The Modbus function codes the servers answer, and one place for any other
// code a client sends; the exception codes they answer with, "none" first
// and one place for any other.
inline constexpr std::size_t FunctionKinds = 9;
std::size_t FunctionIndex(std::uint8_t function);
std::string_view FunctionKey(std::size_t index);
inline constexpr std::size_t ExceptionKinds = 9;
std::size_t ExceptionIndex(std::uint8_t exception);  // 0: none
std::string_view ExceptionKey(std::size_t index);

// The most finite bounds of a line's histogram of exchange durations: 1 ms,
// 2 ms, 5 ms ... below the line's timeout, then the timeout itself (at most
// 60 s: 15 steps and the timeout).
inline constexpr std::size_t MostBuckets = 16;
std::vector<double> BucketBounds(std::uint32_t timeout_ms);

// One operation of one module, since the start.
struct Operation {
  korvane::Op op = korvane::Op::ADIn;
  std::array<std::uint64_t, StatusKinds> exchanges{};  // by status
  // Exchanges by the first bound (in LineFigures::bounds) they do not
  // exceed, and at the end those beyond the last (not cumulative).
  std::array<std::uint64_t, MostBuckets + 1> buckets{};
  double seconds = 0;  // the sum of their durations
  std::uint64_t count = 0;
};

struct Module {
  std::int32_t address = 0;
  // Available (the poller's word: it answers, and its line is open); false
  // before its first exchange.
  bool up = false;
  // The wall time of its last answer (any reply, "ER" or unreadable too).
  std::optional<std::chrono::system_clock::time_point> last_answer;
  // Its replies' durations over the last minute, s; none without replies.
  std::optional<double> reply_median_s;
  std::optional<double> reply_p95_s;
  // Its exchanges of each status over the last hour.
  std::array<std::uint64_t, StatusKinds> last_hour{};
  std::vector<Operation> operations;  // the configured ones
};

// One configured channel's latest value, kept only when the configuration
// asks for channel series (KeepChannels).
struct Channel {
  std::int32_t address = 0;
  std::string_view op;        // "ain", "din", "din16", "aout" ... (the core's table's keys)
  std::int32_t channel = -1;  // -1 for a word (din4, din16)
  std::string name;           // the description's, or empty
  std::string unit;           // the description's, or empty
  // In units where the channel is described, else counts; none before its
  // first good reading and while its latest one is not ok.
  std::optional<double> value;
};

struct Line {
  std::string name;
  std::string device;
  // False once a reload dropped the line: it is no series and no health's
  // concern any more, its place kept for the others'.
  bool running = true;
  bool open = false;
  std::uint64_t reopens = 0;  // opened again after a loss or a failed open
  std::uint64_t losses = 0;   // lost, or failed to open
  double busy_seconds = 0;    // the sum of its exchanges' durations
  std::uint64_t exchanges = 0;
  // Over the last minute (or since the start, when that is shorter).
  double exchanges_per_second = 0;
  double busy_fraction = 0;    // 0..1
  std::vector<double> bounds;  // the histogram's finite bounds, s
  std::vector<Module> modules;
  // Output requests by source, then result.
  std::array<std::array<std::uint64_t, ResultKinds>, SourceKinds> outputs{};
  bool modbus = false;  // the line has a Modbus server
  std::size_t modbus_clients = 0;
  // Modbus requests by function, then exception.
  std::array<std::array<std::uint64_t, ExceptionKinds>, FunctionKinds> modbus_requests{};
  std::vector<Channel> channels;  // empty unless KeepChannels
};

}  // namespace figures

struct Snapshot {
  std::chrono::system_clock::time_point taken{};
  double uptime_s = 0;
  std::string version;
  bool mqtt_configured = true;
  bool mqtt_connected = false;
  std::uint64_t mqtt_published = 0;
  std::vector<figures::Line> lines;  // by their places in the statistics (see Statistics::AddLine)
};

class Statistics {
 public:
  // What the windows and the last answer's time are measured by.
  struct Now {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;
  };
  using Clock = std::function<Now()>;

  // The windows: the last minute in slots of MinuteSlot, the last hour in
  // slots of HourSlot; the slot in progress counts too.
  static constexpr std::chrono::seconds MinuteSlot{10};
  static constexpr std::size_t MinuteSlots = 6;
  static constexpr std::chrono::seconds HourSlot{60};
  static constexpr std::size_t HourSlots = 60;
  // Reply times over the last minute in bins of a quarter octave from
  // ReplyBinFloor up (the last one open above 2^20 of it, about 67 s): a
  // median or p95 within 10 % of the true one, in fixed memory.
  static constexpr std::chrono::microseconds ReplyBinFloor{64};
  static constexpr std::size_t ReplyBins = 80;

  // `clock` null: the system's clocks.
  explicit Statistics(const Config& config, Clock clock = {});
  ~Statistics();
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // One exchange on line `line` (its place: in Config::lines of the file it
  // was made for, or as AddLine gave it), from its
  // thread: a poll, a probe, a set or a write of the gateway's own.
  void Exchange(std::size_t line, std::int32_t address, korvane::Op op, std::int32_t status,
                std::chrono::nanoseconds duration);
  // A module's availability as the poller says it (ok: available).
  void Availability(std::size_t line, std::int32_t address, bool up);
  // The line opened (true) or was lost or failed to open (false); the same
  // state again is no change.
  void LineOpen(std::size_t line, bool open);
  // What became of an output request; nothing for the gateway's own writes.
  void Output(std::size_t line, SetOrigin origin, const OutputResult& result);
  // `count` requests of `origin` refused before they were queued.
  void OutputsRefused(std::size_t line, SetOrigin origin, std::size_t count);
  void MqttConnected(bool connected) { mqtt_connected_.store(connected, std::memory_order_relaxed); }
  void MqttPublished() { mqtt_published_.fetch_add(1, std::memory_order_relaxed); }
  void ModbusClients(std::size_t line, std::size_t clients);
  void ModbusRequest(std::size_t line, std::uint8_t function, std::uint8_t exception);

  // Keeps the latest value of every configured channel (each read's, each
  // output's) of `config`, the one this was made for; before any Reading.
  void KeepChannels(const Config& config);
  // A reading of line `line` as a poller's observer gets it (op "status",
  // and channels nobody configured, are not kept).
  void Reading(std::size_t line, std::int32_t address, std::string_view op, std::int32_t channel, std::int32_t status,
               double value);

  // A reload: line `line` (its place) runs `config` from now on (its
  // modules by address: one that stays keeps its counts, an added one starts
  // from nothing, a removed one is no series any more; a new timeout starts
  // the histograms again), or, with null, runs no more: its modules and
  // channels are freed and its place is free for AddLine.
  void Reconfigure(std::size_t line, const LineConfig* config);
  // A line a reload adds, counted from nothing; its place, which stays its
  // own until Reconfigure(place, nullptr). A free place is taken before the
  // places grow, so that they are never more than the most lines configured
  // at once. The exchanges a place's former line sends after it was freed
  // would count for the new one: its threads end before it is freed.
  std::size_t AddLine(const LineConfig& config);

  // A copy of everything, each line's at one instant. Any thread.
  serve::Snapshot Snapshot() const;

  // The bytes the collector holds for `config` (with KeepChannels when it
  // asks for channel series), as it allocates them: the bound of its memory,
  // whatever runs.
  static std::size_t FootprintBytes(const Config& config);

 private:
  struct LineState;

  Now Time() const;
  LineState* Find(std::size_t line) const;

  Clock clock_;
  Now start_;
  bool channels_ = false;  // KeepChannels was called
  // Guards lines_ itself (AddLine grows it); a LineState is never freed
  // before the collector, so that a place's pointer stays good.
  mutable std::shared_mutex layout_;
  std::vector<std::unique_ptr<LineState>> lines_;
  std::atomic<bool> mqtt_connected_{false};
  std::atomic<std::uint64_t> mqtt_published_{0};
};

}  // namespace korvane::cli::serve
