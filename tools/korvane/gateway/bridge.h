// SPDX-License-Identifier: MIT
// The gateway on the broker: PREFIX/bridge/info, retained, at every
// connection; and, with [bridge] requests = true, the requests on
// PREFIX/bridge/request/NAME (health, read, scan, reload), each answered on
// PREFIX/bridge/response/NAME or on the request's MQTT 5 response topic with
// its correlation data. A companion of the broker (gateway/mqtt_client.h):
// requests come on the broker thread; a read and a scan's probes go through
// their line's queue (LinePoller::SubmitRead) and are answered from the
// line's thread through the outbox, which the broker thread empties.
// No request sets an output.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gateway/bridge_request.h"
#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/poller.h"

namespace korvane::cli::serve {

class Bridge : public MqttClient::Companion {
 public:
  // The data of a health answer for one line or all of them (JSON text).
  using Health = std::function<std::string(std::optional<std::size_t> line)>;
  // Asks for a reload as SIGHUP does (the broker thread, once the answer is out).
  using Reload = std::function<void()>;

  // Requests taken: RequestsPerSecond on average, RequestBurst at once. A
  // person's diagnosis asks a few a second; a flood beyond this costs the
  // broker thread no more than this many answers a second.
  static constexpr double RequestsPerSecond = 10;
  static constexpr double RequestBurst = 20;
  // The most of an answer: a health answer beyond it is refused, with a
  // word to ask for one line.
  static constexpr std::size_t MaxAnswerBytes = 256 * 1024;
  // Of the requests beyond the rate, one is answered with an error in this
  // time, and the others are counted in the log at most once in it.
  static constexpr std::chrono::seconds DropLogEvery{1};

  // `pollers` are the gateway's, one per line of `config` in its order; they
  // and `broker` outlive the bridge's use of them (the gateway stops the
  // pollers before the broker). `web`: the web listener is on; `started`:
  // when the program started (the info says it, and when this configuration
  // began to run).
  Bridge(const Config& config, MqttClient& broker, const std::vector<std::unique_ptr<LinePoller>>& pollers,
         MqttClient::Log log, bool web, std::chrono::system_clock::time_point started);

  void set_health(Health health) { health_ = std::move(health); }
  // The configuration read again and the pollers of its lines, in its
  // order (any thread; each must last until a Reconfigure that leaves it out
  // returns): taken at the broker thread's next turn, which says the new
  // info. A scan under way goes on with the line and poller it began with.
  // On return no request reaches a poller that is left out: once joined
  // (their queued reads answered), they may go.
  void Reconfigure(const Config& next, std::vector<LinePoller*> pollers);
  void set_reload(Reload reload) { reload_ = std::move(reload); }

  std::vector<std::string> Filters() const override;
  void Connected(MqttClient& broker) override;
  bool Received(MqttClient& broker, const MqttClient::Incoming& message) override;
  void Tick(MqttClient& broker) override;
  // The answers of requests that a stop (or a reload) cut short go out.
  void Closing(MqttClient& broker) override;

 private:
  // Where an answer goes, and what it echoes.
  struct Reply {
    std::string topic;
    std::optional<std::string> correlation;
    std::string transaction;
  };
  struct Answer {
    std::string topic;
    std::string payload;
    std::optional<std::string> correlation;
  };
  struct Scan;

  // Answers from any thread: queued, and the broker thread woken.
  void Post(const Reply& reply, bool ok, const std::string& data, const std::string& error);
  void Carry(const BridgeRequest& request, const Reply& reply);
  void StartRead(const BridgeRequest& request, const Reply& reply);
  void StartScan(const BridgeRequest& request, const Reply& reply);
  // The scan's next probe, or its answer once none is left; any thread.
  void ProbeNext(const std::shared_ptr<Scan>& scan);
  void FinishScan(const Scan& scan, const std::string& error);
  void NoteDropped(bool force);
  void SendOutbox(MqttClient& broker);
  // Takes what Reconfigure left, if anything (the broker thread).
  void TakeReload(MqttClient& broker);

  // The broker thread's: the line threads (a scan's probes) see only their Scan.
  Config config_;
  MqttClient& broker_;
  std::vector<LinePoller*> pollers_;
  MqttClient::Log log_;
  bool web_;
  std::chrono::system_clock::time_point started_;
  std::chrono::system_clock::time_point configured_;
  Health health_;
  Reload reload_;

  // The broker thread's.
  RateLimit limit_{RequestsPerSecond, RequestBurst};
  std::chrono::steady_clock::time_point refusal_answered_{};  // a rate-limited request was last answered
  std::size_t dropped_ = 0;                                   // rate-limited requests not yet in the log
  std::chrono::steady_clock::time_point dropped_logged_{};
  bool reload_due_ = false;  // asked for: once its answer is out

  // Held by the broker thread from a request's TakeReload until its poller
  // has it: Reconfigure waits for that turn to end.
  std::mutex receiving_;
  std::mutex mutex_;  // guards outbox_, scanning_, reloaded_
  std::vector<Answer> outbox_;
  std::set<std::string> scanning_;  // the lines a scan is under way on
  std::optional<std::pair<Config, std::vector<LinePoller*>>> reloaded_;
};

}  // namespace korvane::cli::serve
