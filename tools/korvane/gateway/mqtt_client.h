// SPDX-License-Identifier: MIT
// The gateway's MQTT client: one connection to the broker (libmosquitto) that
// only its own thread touches, reconnecting with back-off, and the table of
// the latest reading of every topic. A line's thread hands a reading over
// with Offer(), which updates the table and nothing else; the client's thread
// formats the payloads and publishes them, so that polling never waits for
// JSON, the network or that thread. A reading goes out when its value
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gateway/config.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;
typedef struct mqtt5__property mosquitto_property;

namespace korvane::cli::serve {

class Statistics;

class MqttClient {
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
    // Why the gateway wrote an output of its own accord ("safe_state"); null for every other reading.
    const char* cause = nullptr;
  };

  // A message as it came: its topic, its payload (at most
  // MaxCompanionPayload bytes of it), its length and its retain flag; and
  // the MQTT 5 response topic and correlation data it carried (each at most
  // MaxResponseProperty bytes; longer ones leave `oversized_properties` set).
  struct Incoming {
    std::string topic;
    std::string payload;
    std::size_t length = 0;
    bool retained = false;
    std::optional<std::string> response_topic;
    std::optional<std::string> correlation;
    bool oversized_properties = false;
  };
  // A response topic or correlation data longer than this is not kept: an
  // answer goes to one topic level's worth of name, and correlation data is
  // a requester's short token.
  static constexpr std::size_t MaxResponseProperty = 256;

  // More that the broker thread says and hears on the connection beside the
  // readings and the sets (Home Assistant's discovery, availability). Every
  // call comes on the broker thread, which is the only one that may Send.
  class Companion {
   public:
    virtual ~Companion() = default;
    // The topic filters to subscribe to at every connection.
    virtual std::vector<std::string> Filters() const { return {}; }
    // Connected (again): subscribed, PREFIX/status is "online".
    virtual void Connected(MqttClient& broker) = 0;
    // A message on one of the filters; true when it was the companion's (it
    // then goes to no one else).
    virtual bool Message(MqttClient&, const std::string& /*topic*/, const std::string& /*payload*/) { return false; }
    // The same with all the message carried; by default, Message.
    virtual bool Received(MqttClient& broker, const Incoming& message) {
      return Message(broker, message.topic, message.payload);
    }
    // Every turn of the broker thread while connected (at least once a second).
    virtual void Tick(MqttClient&) {}
    // The connection is about to close for a stop (still connected): the
    // last word, before "offline".
    virtual void Closing(MqttClient&) {}
  };

  MqttClient(const BrokerConfig& config, Log log, SetHandler on_set);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Starts the connection thread; Stop publishes "offline", disconnects and
  // joins it. Stop is idempotent; the destructor calls it.
  void Start();
  void Stop();

  // The slot of `topic` (a full topic) in the table, made on first use. Any
  // thread; a poller asks once per topic and offers by slot.
  std::size_t Slot(const std::string& topic);
  // The same, for a topic whose channel has a description (copied; null:
  // none any more): its readings go out in units beside the counts, and one
  // within the deadband of the last published value does not go out at all.
  std::size_t Slot(const std::string& topic, const ChannelDescription* channel);
  // The same for a module's availability topic: its payload is "online" for
  // a reading whose status is ok and "offline" for any other, published
  // retained with QoS 1.
  std::size_t AvailabilitySlot(const std::string& topic);
  // The latest reading of the topic in `slot`. It goes out when it differs
  // from the one before, or `always` (confirmations of a set), as soon as the
  // broker thread gets to it; readings that come while it is busy go out
  // together, each topic with its latest.
  void Offer(std::size_t slot, const Reading& reading, bool always = false);
  // Empties the retained message of the topic in `slot` (a module that the
  // configuration dropped): an empty retained payload goes out, once, and
  // the topic is not republished until a reading is offered to it again.
  void Clear(std::size_t slot);
  // Refuses a message on a .../set topic: says why on PREFIX/error (not
  // retained; dropped while the broker is away) with a short prefix of the
  // topic and payload and the payload's length (`length`, when only a prefix
  // of the payload is at hand), and in the log at most once a second, with a
  // count of the refusals not logged. The broker thread only (the set
  // handler runs there).
  void Refuse(const std::string& topic, std::string_view payload, const std::string& why,
              std::size_t length = std::string_view::npos);
  // The same from any thread (a line's thread refusing a set that waited too
  // long): it goes out from the broker thread shortly.
  void PostRefusal(std::string topic, std::string payload, std::string why);

  // The longest payload of a set message that the gateway reads, and how much
  // of a refused topic and payload it echoes.
  static constexpr std::size_t MaxSetPayload = 256;
  // The most of a message that a companion gets to see (a retained list).
  static constexpr std::size_t MaxCompanionPayload = 4 << 20;
  static constexpr std::size_t EchoTopic = 256;
  static constexpr std::size_t EchoPayload = 64;
  // The most of a reason that goes out: reasons quote parts of the topic,
  // each cut already; this holds should one not be.
  static constexpr std::size_t EchoReason = 512;

  const std::string& prefix() const noexcept { return config_.prefix; }

  // Since when the connection to the broker is down (since the broker was
  // made, before the first connection); nullopt while it is up. Any thread.
  std::optional<std::chrono::steady_clock::time_point> DownSince() const;

  // The gateway's counters (gateway/statistics.h), told of the connection
  // and of every message published; before Start, and it must outlive the
  // broker thread.
  void set_statistics(Statistics* statistics) { statistics_ = statistics; }

  // Adds a companion, before Start; it must outlive the broker thread.
  void Add(Companion& companion) { companions_.push_back(&companion); }
  // Publishes on the connection (QoS 1); the broker thread only (a
  // companion's calls). False while the broker is away.
  bool Send(const std::string& topic, const std::string& payload, bool retained);
  // Publishes an answer (QoS 1, not retained) with MQTT 5 correlation data
  // when `correlation` is set; the broker thread only. False while the
  // broker is away.
  bool Answer(const std::string& topic, std::string_view payload, const std::optional<std::string>& correlation);
  // Wakes the broker thread, from any thread: a companion that has
  // something to send from another thread sends it in its next Tick.
  void Wake();
  // Whether a companion may Send now: connected, and what waits for the
  // broker (unwritten, or unacknowledged at QoS 1) is within its bound.
  bool Room() const;

  // The most QoS 1 messages that wait for the broker's acknowledgement
  // before a companion gets no more Room; the readings have as many again.
  // Each is a message of at most a few kB (a discovery config), so what a
  // broker that takes nothing (stopped, or too slow) makes the gateway hold
  // stays within some MB, beside the table's one reading per topic.
  static constexpr std::size_t MaxUnacknowledged = 256;

  // The payload of a reading: {"value":V,"status":"ok","ts":"..."}, without
  // "value" when the status is not ok. A described channel's has its value
  // in units, the counts as "raw" and its "unit":
  // {"value":-11.6,"raw":1536,"unit":"°C","status":"ok","ts":"..."}.
  static std::string Payload(const Reading& reading, const ChannelDescription* channel = nullptr);
  // Whether `next` goes out after `last` went out: a change of status, or
  // of value (by at least the channel's deadband, in units).
  static bool Moved(const Reading& last, const Reading& next, const ChannelDescription* channel);

 private:
  struct Entry {
    std::string topic;
    Reading reading;
    bool known = false;  // a reading came
    bool dirty = false;  // in dirty_: to go out
    std::chrono::steady_clock::time_point sent{};
    bool availability = false;  // "online" / "offline" rather than a reading
    bool clearing = false;      // in dirty_ to go out empty (Clear)
    std::shared_ptr<const ChannelDescription> channel;
    Reading published;  // the reading last marked to go out, which a deadband measures from
  };
  struct Outgoing {
    std::string topic;
    Reading reading;
    bool availability = false;
    bool clear = false;  // an empty retained payload
    std::shared_ptr<const ChannelDescription> channel;
  };

  // The connection thread: SetUp once, then turns of connect (UseTls,
  // StartConnect, ConnectTimedOut), Service, and on a connection Resync,
  // HandleInbox, HandlePostedRefusals and PublishDue, until Stop; then
  // Shutdown.
  void Run();
  // Makes the libmosquitto client and sets its options, callbacks and will.
  bool SetUp();
  // Gives libmosquitto the CA file; false (after the back-off) while it is unusable.
  bool UseTls();
  // Starts a connection without blocking; false (after the back-off) when it cannot start.
  bool StartConnect();
  // True (after the back-off) when the broker did not answer CONNECT in time.
  bool ConnectTimedOut();
  // The session ended with libmosquitto's `rc`: says why, waits the back-off.
  void Lost(int rc);
  std::string LostReason(int rc);
  // Just connected: subscribes, says "online", marks every reading to go out again.
  void Resync();
  // The messages that came: to a companion, refused, or a set.
  void HandleInbox();
  void HandlePostedRefusals();
  // Publishes what is due, and chooses when to look again.
  void PublishDue();
  void WaitBackOff();
  // Publishes and, at QoS 1, counts the message until the broker has it. A
  // libmosquitto error code.
  int Put(const std::string& topic, std::string_view payload, int qos, bool retained, int* mid = nullptr,
          const mosquitto_property* properties = nullptr);
  // What went out waits on the socket (the broker reads too slowly or not at
  // all), or `limit` QoS 1 messages wait for their acknowledgements.
  bool Backlogged(std::size_t limit) const;
  // A CA file that was usable at start and is not now: said at most once in
  // CaLogEvery, at each failed connection.
  void SayCaProblem();
  // Waits up to `wait` for the socket or a wake-up, then lets libmosquitto
  // read, write and keep the connection alive. A libmosquitto error code.
  int Service(std::chrono::microseconds wait);
  // Takes the readings to publish now (dirty, or due again) from the table;
  // with none and not `keep_looking`, the next Offer wakes the thread again.
  std::vector<Outgoing> TakeDue(bool keep_looking);
  void Publish(const std::vector<Outgoing>& batch);
  void Shutdown();
  bool Stopping();
  bool WaitStop(std::chrono::milliseconds ms);

  static void OnConnect(mosquitto* mosq, void* self, int rc, int flags, const mosquitto_property* props);
  static void OnDisconnect(mosquitto* mosq, void* self, int rc, const mosquitto_property* props);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message, const mosquitto_property* props);
  static void OnPublish(mosquitto* mosq, void* self, int mid);
  static void OnLog(mosquitto* mosq, void* self, int level, const char* text);

  BrokerConfig config_;
  Log log_;
  SetHandler on_set_;
  mosquitto* mosq_ = nullptr;
  std::string status_topic_;
  std::string error_topic_;
  int wake_fd_ = -1;  // eventfd: readings to publish, or stop

  std::mutex mutex_;  // guards entries_, slots_, dirty_, posted_refusals_, signalled_, next_republish_scan_
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> slots_;
  std::vector<std::size_t> dirty_;
  struct Refusal {
    std::string topic, payload, why;
  };
  std::vector<Refusal> posted_refusals_;  // PostRefusal's, for the broker thread
  bool signalled_ = false;                // the broker thread was woken (or is away) and has not looked yet
  std::chrono::steady_clock::time_point next_republish_scan_{};

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  // The broker thread's own (the callbacks run on it too).
  bool connected_ = false;
  // DownSince's, as the steady clock's count; 0 while connected.
  std::atomic<std::chrono::steady_clock::rep> down_since_{std::chrono::steady_clock::now().time_since_epoch().count()};
  bool resync_ = false;       // just connected: subscribe, "online", everything again
  std::string refused_;       // why the broker refused the connection just now
  int closed_by_broker_ = 0;  // the reason code of the broker's DISCONNECT, 0: none
  bool said_away_ = false;    // the broker's absence is in the log already
  bool said_tls_ = false;     // the unusable CA file is in the log already
  bool tls_ready_ = false;    // libmosquitto has the CA file (or none is needed)
  bool session_ = false;      // a socket to the broker, connected or about to be
  bool ever_ = false;         // a connection was started once: reconnect from now on
  bool looking_ = false;      // readings are coming: look again after look_, unwoken
  std::chrono::microseconds look_{};
  std::chrono::milliseconds back_off_{};
  std::chrono::steady_clock::time_point connect_started_{};
  std::chrono::steady_clock::time_point connected_at_{};
  std::string where_;                       // HOST:PORT, for the log
  std::unordered_set<int> unacknowledged_;  // the mids of QoS 1 messages not yet acknowledged
  std::chrono::steady_clock::time_point ca_said_{};
  // Connections that the broker closed without a word soon after they were
  // made, one after the other: another client taking the client id again
  // and again, where a broker that restarts does so once.
  int quick_silent_closes_ = 0;
  bool refused_since_lost_ = false;  // a connection attempt was refused since the last loss
  bool ever_connected_ = false;
  int offline_mid_ = -1;       // the "offline" message at stop...
  bool offline_sent_ = false;  // ...and whether the broker has it
  std::vector<Incoming> inbox_;
  // The log of refusals: when the last line went out, and how many since.
  std::chrono::steady_clock::time_point refusal_logged_{};
  std::size_t refusals_unlogged_ = 0;
  void LogUnloggedRefusals(bool force);
  std::vector<Companion*> companions_;
  Statistics* statistics_ = nullptr;
  std::thread thread_;
};

}  // namespace korvane::cli::serve
