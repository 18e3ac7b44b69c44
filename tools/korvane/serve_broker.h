// The gateway's side of the broker: one MQTT connection (libmosquitto) kept up
// by its own thread, reconnecting with back-off, and the table of the latest
// reading of every topic. A reading goes out when its value or status changes
// and at least every republish_s; while the broker is away the table keeps
// only the latest state of each topic (no queue), all of which goes out again
// once the broker is back. PREFIX/status is "online" while connected and
// "offline" after a clean stop or, through the last will, a lost connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve_config.h"

struct mosquitto;
struct mosquitto_message;

namespace korvane::cli::serve {

class Broker {
 public:
  using Log = std::function<void(const std::string& line)>;
  // A message on one of the .../set topics: the topic and its payload.
  using SetHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  Broker(const BrokerConfig& config, Log log, SetHandler on_set);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the connection thread; Stop publishes "offline", disconnects and
  // joins it. Stop is idempotent; the destructor calls it.
  void Start();
  void Stop();

  // The latest reading of `topic` (a full topic): its JSON value ("" when the
  // status is not ok), status name and time. Published now when it differs
  // from the last one, or `always` (confirmations of a set), and the broker
  // is there; otherwise it waits in the table.
  void Offer(const std::string& topic, const std::string& value, std::string_view status, const std::string& ts,
             bool always = false);
  // A message on PREFIX/error (not retained); dropped while the broker is away.
  void Error(const std::string& json);

  const std::string& prefix() const noexcept { return config_.prefix; }
  bool connected() const noexcept { return connected_.load(); }

  // The payload of a reading: {"value":V,"status":"ok","ts":"..."}, without
  // "value" when `value` is empty.
  static std::string Payload(const std::string& value, std::string_view status, const std::string& ts);

 private:
  struct Entry {
    std::string value;
    std::string status;
    std::string ts;
    bool dirty = true;
    std::chrono::steady_clock::time_point sent{};
  };

  void Run();
  // Publishes the entries that are dirty or due again; with the mutex held.
  void PublishLocked(const std::string& topic, Entry& entry);
  void FlushDue();
  void Shutdown();
  bool WaitStop(std::chrono::milliseconds ms);

  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto* mosq, void* self, int mid);

  BrokerConfig config_;
  Log log_;
  SetHandler on_set_;
  mosquitto* mosq_ = nullptr;
  std::string status_topic_;
  std::string error_topic_;

  std::mutex mutex_;  // guards entries_ and the publishing of readings
  std::map<std::string, Entry> entries_;

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> resync_{false};     // just connected: subscribe, "online", everything again
  std::atomic<int> offline_mid_{-1};    // the "offline" message at stop...
  std::atomic<bool> offline_sent_{false};  // ...and whether the broker has it
  std::vector<std::pair<std::string, std::string>> inbox_;  // set messages, broker thread only
  std::thread thread_;
};

}  // namespace korvane::cli::serve
