// SPDX-License-Identifier: MIT
// The web page's side of the gateway: what the page shows, kept here as
// readings come from the lines, and what it asks for. Every configured
// channel has a fixed place (made from the configuration, never from a
// reading), each analog input a trend of the last ten minutes in a bounded
// ring, so the state's memory is known at start whatever the lines send.
//
// A line's thread only copies its reading into the channel's place and
// marks it; the page's own thread turns what changed into one event at
// most every EventEvery (JSON, handed to the push sink: the listener's
// Server-Sent Events), so a line never waits for JSON or for a client. A
// page that connects gets StateJson(), the whole state, once; the events
// after it carry only what changed.
//
// A write (POST /api/set) takes the path of a .../set message: its body
// becomes that message's topic and payload, ParseSet checks them against
// the configuration and the line's queue takes them (LinePoller::Submit);
// the module's acknowledgement comes back as the output's reading, in an
// event like every other.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/poller.h"
#include "gateway/statistics.h"

namespace korvane::cli::serve {

// The figures of the statistics the page shows beside the readings, as the
// gateway's counters give them (gateway/statistics.h): per line, per module
// and the services. A figure not (yet) known is nullopt and shows as such.
struct PageFigures {
  struct Module {
    std::int32_t address = 0;
    std::optional<double> reply_median_ms;  // over the last minute
    std::optional<double> reply_p95_ms;
    std::vector<std::pair<std::string, std::uint64_t>> counts;  // status key, exchanges over the last hour
  };
  struct Line {
    std::string name;
    std::optional<bool> open;
    std::optional<double> exchanges_per_s;
    std::optional<double> busy;  // the share of the time the line is in an exchange, 0..1
    std::vector<Module> modules;
  };
  std::vector<Line> lines;
  std::optional<bool> broker_connected;  // nullopt: no broker configured, or not known
  std::optional<std::uint64_t> modbus_clients;
};

// What the page shows of a snapshot of the gateway's statistics.
PageFigures PageFiguresOf(const Snapshot& snapshot);

class WebPage {
 public:
  // The trend of an analog input: one point per TrendStep (the latest
  // reading of that step) over TrendSpan, the ten minutes the page draws.
  static constexpr std::chrono::seconds TrendSpan{600};
  static constexpr std::chrono::seconds TrendStep{5};
  static constexpr std::size_t TrendPoints = TrendSpan / TrendStep;
  // Events go out at most this often: a change when it comes, those that
  // come sooner after an event together, with the next one. A reading
  // reaches the page well within a second, and a busy line costs one JSON
  // per batch, whatever the pages.
  static constexpr std::chrono::milliseconds EventEvery{100};
  // The statistics' figures go out this often.
  static constexpr std::chrono::seconds FiguresEvery{1};
  // The largest body of POST /api/set that is read.
  static constexpr std::size_t MaxSetBody = 4096;

  // What the listener is given: an event's name and its JSON, for every
  // page that is connected. Called on the page's thread.
  using Push = std::function<void(std::string_view event, const std::string& json)>;
  // The figures of the gateway's statistics, on the page's thread; may be empty.
  using Figures = std::function<PageFigures()>;
  // Queues a checked set on its line (LinePoller::Submit of that line).
  using Submit = std::function<std::optional<LinePoller::Refusal>(std::vector<SetRequest> one)>;

  // `writes`: a token is configured, so the page offers its outputs.
  WebPage(const Config& config, bool writes, Figures figures = {});
  ~WebPage();
  WebPage(const WebPage&) = delete;
  WebPage& operator=(const WebPage&) = delete;

  // The observer of line `line` (its place: in Config::lines of the file
  // the page was made for, or as Reconfigure gave it); add it before the
  // poller starts.
  LinePoller::Observer ObserverOf(std::size_t line);
  // A reload: line `line` (its place, which may be new) shows `config` from
  // now on. The same line (by name) keeps what its modules and channels
  // that stay have shown; another starts from nothing. With null the place
  // is freed and shows nothing.
  void Reconfigure(std::size_t line, const LineConfig* config);

  // Starts the page's thread, which pushes events to `push`; Stop joins it.
  void Start(Push push);
  void Stop();

  // The whole state, for a page that (re)connects: every line, module and
  // channel with its latest reading, the analog trends, the figures.
  std::string StateJson() const;
  // The event of what changed since the last call: {"readings": [...],
  // "modules": [...]}, one entry per channel with its latest reading
  // ({"id", "status", "value" in units, "raw", "at"}) and per module whose
  // availability came; empty when nothing did. The page's thread calls it.
  std::string TakeChanges();
  // The statistics' figures as their event.
  std::string FiguresJson(const PageFigures& figures) const;

  // POST /api/set: its status code and JSON body.
  struct Answer {
    int status = 200;
    std::string body;
  };
  // The body of a write, already authorised by the listener: at most
  // MaxSetBody bytes of strict JSON, an object with exactly the keys line,
  // address, op, channel and value. 202 with what was queued; 400 for a
  // body that is not one or a value the output does not take; 403 for an
  // output that `outputs` does not allow (or writes off); 503 when the
  // line's queue refuses it (full, the module silent, the line lost). The
  // set's `done` pushes a refusal that comes later as an event.
  Answer HandleSet(std::string_view body, const Submit& submit);

 private:
  struct Point {
    std::int64_t at_ms = 0;  // since the epoch
    double value = 0;
  };
  struct Channel {
    std::string op;
    std::int32_t channel = -1;
    const ChannelDescription* description = nullptr;
    bool output = false;
    bool seen = false;
    MqttClient::Reading reading{};
    bool changed = false;
    // An analog input's trend: a ring of TrendPoints, oldest at `next` once full.
    std::vector<Point> trend;
    std::size_t next = 0;
  };
  struct Module {
    const ModuleConfig* config = nullptr;
    bool seen = false;
    MqttClient::Reading availability{};
    std::int64_t last_answer_ms = 0;  // 0: none yet
    bool changed = false;
    std::vector<Channel> channels;
  };
  struct Line {
    std::shared_ptr<const LineConfig> config;  // null: a free place
    std::vector<Module> modules;
    std::array<int, 256> module_at{};  // index in modules + 1; 0: none
  };

  // The push sink, shared with the sets' `done`, which may come on a line's
  // thread after the page's thread ended.
  struct PushTo {
    std::mutex mutex;
    Push push;
    void operator()(std::string_view event, const std::string& json);
  };

  // Line `config`'s places, with what `had` (the same line before) showed.
  static Line MakeLine(std::shared_ptr<const LineConfig> config, const Line* had);
  void Observe(std::size_t line, std::int32_t address, std::string_view op, std::int32_t channel,
               const MqttClient::Reading& reading);
  // The module at `address` of line `line`, or null; under mutex_.
  const Module* ModuleAt(std::size_t line, std::int32_t address) const;
  // A channel's entry: with its description and trend (`whole`, the
  // state's), or only its reading (an event's).
  nlohmann::json ChannelJson(const Line& line, const Module& module, const Channel& channel, bool whole) const;
  void Run();

  // The file the page was made for: its broker and what a write may set
  // (the lines shown have their own, Line::config).
  Config config_;
  bool writes_;
  Figures figures_;
  std::chrono::system_clock::time_point started_;

  mutable std::mutex mutex_;  // guards lines_ and stop_
  std::condition_variable wake_;
  std::vector<Line> lines_;
  bool dirty_ = false;
  bool stop_ = true;
  std::shared_ptr<PushTo> push_;
  std::thread thread_;
};

}  // namespace korvane::cli::serve
