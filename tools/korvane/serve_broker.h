// The gateway's side of the broker: one MQTT connection (libmosquitto) that
// only its own thread touches, reconnecting with back-off, and the table of
// the latest reading of every topic. A line's thread hands a reading over
// with Offer(), which updates the table and nothing else; the broker thread
// formats the payloads and publishes them, so that polling never waits for
// JSON, the network or the broker thread. A reading goes out when its value
// or status changes and at least every republish_s; while the broker is away
// the table keeps only the latest state of each topic (no queue), all of
// which goes out again once the broker is back. PREFIX/status is "online"
// while connected and "offline" after a clean stop or, through the last
// will, a lost connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serve_config.h"

struct mosquitto;
struct mosquitto_message;

namespace korvane::cli::serve {

// The time of a reading as the payloads carry it: UTC, milliseconds,
// "2024-05-01T12:00:00.123Z".
std::string Timestamp(std::chrono::system_clock::time_point when);

class Broker {
 public:
  using Log = std::function<void(const std::string& line)>;
  // A message on one of the .../set topics: the topic and its payload.
  using SetHandler = std::function<void(const std::string& topic, const std::string& payload)>;

  // What one exchange gave for one topic: the core's status, the value (when
  // the status is ok) and the time of the exchange.
  struct Reading {
    std::int32_t status = 0;
    double value = 0;
    std::chrono::system_clock::time_point at{};
  };

  Broker(const BrokerConfig& config, Log log, SetHandler on_set);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the connection thread; Stop publishes "offline", disconnects and
  // joins it. Stop is idempotent; the destructor calls it.
  void Start();
  void Stop();

  // The slot of `topic` (a full topic) in the table, made on first use. Any
  // thread; a poller asks once per topic and offers by slot.
  std::size_t Slot(const std::string& topic);
  // The same for a module's availability topic: its payload is "online" for
  // a reading whose status is ok and "offline" for any other, published
  // retained with QoS 1.
  std::size_t AvailabilitySlot(const std::string& topic);
  // The latest reading of the topic in `slot`. It goes out when it differs
  // from the one before, or `always` (confirmations of a set), as soon as the
  // broker thread gets to it; readings that come while it is busy go out
  // together, each topic with its latest.
  void Offer(std::size_t slot, const Reading& reading, bool always = false);
  // A message on PREFIX/error (not retained); dropped while the broker is
  // away. The broker thread only (the set handler runs there).
  void Error(const std::string& json);
  // The same from any thread: it goes out from the broker thread shortly.
  void PostError(std::string json);

  const std::string& prefix() const noexcept { return config_.prefix; }

  // The payload of a reading: {"value":V,"status":"ok","ts":"..."}, without
  // "value" when the status is not ok.
  static std::string Payload(const Reading& reading);

 private:
  struct Entry {
    std::string topic;
    Reading reading;
    bool known = false;  // a reading came
    bool dirty = false;  // in dirty_: to go out
    std::chrono::steady_clock::time_point sent{};
    bool availability = false;  // "online" / "offline" rather than a reading
  };
  struct Outgoing {
    std::string topic;
    Reading reading;
    bool availability = false;
  };

  void Run();
  // Waits up to `wait` for the socket or a wake-up, then lets libmosquitto
  // read, write and keep the connection alive. A libmosquitto error code.
  int Service(std::chrono::microseconds wait);
  // Takes the readings to publish now (dirty, or due again) from the table;
  // with none and not `keep_looking`, the next Offer wakes the thread again.
  std::vector<Outgoing> TakeDue(bool keep_looking);
  void Publish(const std::vector<Outgoing>& batch);
  void Wake();
  void Shutdown();
  bool Stopping();
  bool WaitStop(std::chrono::milliseconds ms);

  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  BrokerConfig config_;
  Log log_;
  SetHandler on_set_;
  mosquitto* mosq_ = nullptr;
  std::string status_topic_;
  std::string error_topic_;
  int wake_fd_ = -1;  // eventfd: readings to publish, or stop

  std::mutex mutex_;  // guards entries_, slots_, dirty_, posted_errors_, signalled_, next_republish_scan_
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> slots_;
  std::vector<std::size_t> dirty_;
  std::vector<std::string> posted_errors_;  // PostError's, for the broker thread
  bool signalled_ = false;  // the broker thread was woken (or is away) and has not looked yet
  std::chrono::steady_clock::time_point next_republish_scan_{};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  // The broker thread's own (the callbacks run on it too).
  bool connected_ = false;
  bool resync_ = false;       // just connected: subscribe, "online", everything again
  std::string refused_;       // why the broker refused the connection just now
  bool said_away_ = false;    // the broker's absence is in the log already
  int offline_mid_ = -1;      // the "offline" message at stop...
  bool offline_sent_ = false;  // ...and whether the broker has it
  std::vector<std::pair<std::string, std::string>> inbox_;  // set messages
  std::thread thread_;
};

}  // namespace korvane::cli::serve
