// SPDX-License-Identifier: MIT
// The running gateway: the broker connection, a poller per line, Home
// Assistant's discovery companion and a Modbus TCP server per line that asks
// for one, owned in the order they must go (a server uses its line's poller,
// a poller offers to the broker, the broker's thread calls the companion and
// routes sets to the pollers), and the routing of .../set messages to the
// line that has the output.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/bridge.h"
#include "gateway/config.h"
#include "gateway/discovery.h"
#include "gateway/modbus.h"
#include "gateway/mqtt_client.h"
#include "gateway/poller.h"
#include "gateway/statistics.h"
#include "gateway/web_page.h"
#include "korvane/port.h"
#include "web/server.h"

namespace korvane::cli::serve {

class Gateway {
 public:
  // Makes the parts; nothing runs yet. `opener` null: each line's device.
  // `started`: when the program started, which PREFIX/bridge/info says
  // (a reload makes the parts again).
  Gateway(const Config& config, MqttClient::Log log, const korvane::Port::Opener& opener = {},
          std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
  // Stop(), then the parts go in reverse order of their making.
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Listens for Modbus TCP and HTTP and starts every thread. An exit status:
  // ExitOk; ExitCannotOpen when a Modbus server or the HTTP listener cannot
  // listen (nothing started);
  // ExitOsError when a thread cannot start (what started is stopped). The
  // reason goes to the log.
  int Start();
  // The HTTP listener ends (no write enters a stopping line), servers and
  // pollers are asked to stop, the broker says "offline" and
  // disconnects, then every thread is joined. Idempotent.
  void Stop();

  // A message on a .../set topic (the broker thread): to the poller of its
  // line, or refused on PREFIX/error.
  void Route(const std::string& topic, const std::string& payload);

  // The counters of every part, for the metrics, /healthz, the page and the
  // bridge: Snapshot() from any thread.
  const Statistics& statistics() const noexcept { return *statistics_; }

  // Asks for the configuration file to be read again, as SIGHUP does; any
  // thread (a broker request). The serve loop takes it (TakeReloadRequest)
  // and carries it out on its own thread; requests that come before it gets
  // to them are one reload.
  void RequestReload() noexcept { reload_requested_.store(true); }
  bool TakeReloadRequest() noexcept { return reload_requested_.exchange(false); }

  // Runs `next` (a file read again) in place of the running configuration,
  // on the thread that started the gateway, once it has started: lines and
  // modules it did not change go on polling as they were, the broker
  // connection stays, a Modbus server whose line goes on keeps its clients
  // (reload.h has what restarts). False, having touched nothing, when only
  // a new gateway can run it ([broker] or [homeassistant] changed); the
  // log says why, or, done, what changed.
  bool Reload(const Config& next);

 private:
  // libmosquitto's initialisation for as long as the gateway lives.
  struct MosquittoLibrary {
    MosquittoLibrary();
    ~MosquittoLibrary();
  };

  // The broker's slots of the described channels: their descriptions for
  // the readings' units (a channel no longer described: none).
  void DescribeChannels(const Config& next);
  // A poller for `line`, not started (every line's, at start and at a
  // reload), counted and shown at place `place` of the statistics and the page.
  std::unique_ptr<LinePoller> MakePoller(const LineConfig& line, std::size_t place);
  // The place of the line named `name` in the statistics and the page; under places_.
  std::optional<std::size_t> PlaceOf(const std::string& name) const;
  // A write of the web page's (its thread): to the line of that name now,
  // if the output is still in the configuration.
  std::optional<LinePoller::Refusal> SubmitFromPage(std::vector<SetRequest> one);

  MosquittoLibrary library_;
  // The running configuration and the pollers by its lines: replaced by a
  // reload under routing_, which Route holds (the broker thread).
  Config config_;
  std::mutex routing_;
  MqttClient::Log log_;
  korvane::Port::Opener opener_;
  WebConfig web_config_;  // the listener's, as the gateway started: a reload keeps it
  // The statistics' and the page's places: the name of the line at each
  // ("": free), and the place of each line of config_. Under places_ (after
  // routing_), which the bridge's health takes alone.
  mutable std::mutex places_;
  std::vector<std::string> page_file_lines_;  // the lines of the file the page checks writes against
  std::vector<std::string> place_names_;
  std::vector<std::size_t> line_places_;
  // Fed by every part below, so it goes after them.
  std::unique_ptr<Statistics> statistics_;
  std::unique_ptr<Discovery> discovery_;  // the broker's thread calls it
  std::unique_ptr<MqttClient> broker_;
  std::vector<std::unique_ptr<LinePoller>> pollers_;
  std::vector<std::unique_ptr<modbus::Server>> modbus_servers_;  // each uses its line's poller
  std::unique_ptr<WebPage> page_;                                // [web]: observes the pollers
  std::unique_ptr<web::Server> web_;                             // answers from page_; writes go to the pollers
  std::unique_ptr<Bridge> bridge_;                               // the broker's thread calls it; it uses the pollers
  bool started_ = false;
  std::atomic<bool> reload_requested_{false};
};

}  // namespace korvane::cli::serve
