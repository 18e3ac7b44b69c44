// SPDX-License-Identifier: MIT
#include "gateway/mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "common/report.h"
#include "common/timestamp.h"
#include "gateway/statistics.h"
#include "gateway/topics.h"
#include "korvane/korvane.h"

namespace korvane::cli::serve {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int QosReadings = 0;
constexpr int QosStatus = 1;
constexpr milliseconds FirstBackOff{500};
constexpr milliseconds LongestBackOff{30000};
// A connection that lasted this long was a good one: the next outage starts
// the back-off again from FirstBackOff. One that the broker takes away
// sooner (another client with our client id, a broker that drops us at once)
// goes on doubling it.
constexpr milliseconds StableConnection{30000};
// A connection attempt that the broker has not answered (CONNACK) within
// this long is given up and made again after the back-off: a broker address
// that drops connection attempts never holds the thread.
constexpr milliseconds ConnectTimeout{10000};
// A CA file that became unusable is said at most once in this time, at the
// connections that fail for it: with the longest back-off, each of them.
constexpr milliseconds CaLogEvery{30000};
// Refusals go into the log at most once in this time.
constexpr milliseconds RefusalLogEvery{1000};
// With nothing to publish the thread sleeps this long at most (keep-alive,
// republishing, stop).
constexpr milliseconds IdleWait{1000};
// After it published, the thread looks at the table again FirstLook later,
// then twice as late after each look that found nothing, up to LastLook;
// meanwhile polling does not wake it. On a busy line the readings of that
// time go out together instead of each costing its line's thread a wake-up
// of this one (a system call and, in a virtual machine, an interrupt to
// another processor: some 5 % of a fast line's exchanges). Once they stop
// coming, the next reading wakes it.
constexpr microseconds FirstLook{25};
constexpr microseconds LastLook{800};

// korvane-HOST-XXXXXXXX, the suffix random and kept for the run: two
// gateways on one host never take each other's client id (the broker would
// drop the older connection at every connect of the other).
std::string DefaultClientId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "host");
  std::random_device random;
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(random()));
  return "korvane-" + std::string(host).substr(0, 64) + suffix;
}

// libmosquitto's sentences without their full stop, to go inside ours.
std::string Clause(const char* text) {
  std::string clause = text != nullptr ? text : "";
  while (!clause.empty() && clause.back() == '.') clause.pop_back();
  return clause;
}

std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return Clause(mosquitto_strerror(rc));
}

bool SameReading(const MqttClient::Reading& a, const MqttClient::Reading& b) {
  if (a.status != b.status) return false;
  return a.status != StatusOk || a.value == b.value || (std::isnan(a.value) && std::isnan(b.value));
}

}  // namespace

std::string MqttClient::Payload(const Reading& reading, const ChannelDescription* channel) {
  JsonObject json;
  if (reading.status == StatusOk && channel != nullptr) {
    json.AddRaw("value", JsonNumber(channel->scaling.Value(reading.value)));
    json.AddRaw("raw", JsonNumber(reading.value));
    if (!channel->unit.empty()) json.Add("unit", channel->unit);
  } else if (reading.status == StatusOk) {
    json.AddRaw("value", JsonNumber(reading.value));
  }
  json.Add("status", StatusName(reading.status)).Add("ts", IsoTimestamp(reading.at));
  if (reading.cause != nullptr) json.Add("cause", reading.cause);
  return json.str();
}

MqttClient::MqttClient(const BrokerConfig& config, Log log, SetHandler on_set)
    : config_(config),
      log_(std::move(log)),
      on_set_(std::move(on_set)),
      status_topic_(GatewayStatusTopic(config.prefix)),
      error_topic_(ErrorTopic(config.prefix)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (config_.client_id.empty()) config_.client_id = DefaultClientId();
}

MqttClient::~MqttClient() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void MqttClient::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MqttClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
}

void MqttClient::Wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
    // Full or closed: the thread is awake or gone either way.
  }
}

std::optional<steady_clock::time_point> MqttClient::DownSince() const {
  const auto since = down_since_.load();
  if (since == 0) return std::nullopt;
  return steady_clock::time_point(steady_clock::duration(since));
}

bool MqttClient::Stopping() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stop_;
}

bool MqttClient::WaitStop(milliseconds ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return stop_cv_.wait_for(lock, ms, [this] { return stop_; });
}

std::size_t MqttClient::Slot(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, added] = slots_.try_emplace(topic, entries_.size());
  if (added) {
    Entry entry;
    entry.topic = topic;
    entries_.push_back(std::move(entry));
  }
  return it->second;
}

std::size_t MqttClient::Slot(const std::string& topic, const ChannelDescription* channel) {
  const std::size_t slot = Slot(topic);
  auto copy = channel != nullptr ? std::make_shared<const ChannelDescription>(*channel) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[slot].channel = std::move(copy);
  return slot;
}

bool MqttClient::Moved(const Reading& last, const Reading& next, const ChannelDescription* channel) {
  if (channel == nullptr || channel->deadband <= 0 || last.status != StatusOk || next.status != StatusOk) {
    return !SameReading(last, next);
  }
  const double a = channel->scaling.Value(last.value);
  const double b = channel->scaling.Value(next.value);
  if (!std::isfinite(a) || !std::isfinite(b)) return !SameReading(last, next);
  // Values rounded to their precision differ by a multiple of it, which
  // binary arithmetic may make a hair less than the deadband.
  return std::fabs(b - a) >= channel->deadband * (1 - 1e-9);
}

std::size_t MqttClient::AvailabilitySlot(const std::string& topic) {
  const std::size_t slot = Slot(topic);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[slot].availability = true;
  return slot;
}

void MqttClient::PostRefusal(std::string topic, std::string payload, std::string why) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_refusals_.push_back({std::move(topic), std::move(payload), std::move(why)});
  }
  Wake();
}

void MqttClient::Offer(std::size_t slot, const Reading& reading, bool always) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[slot];
    // A deadband measures from the value last published; without one, every
    // change from the reading before goes out.
    const Reading& last = entry.channel != nullptr && entry.channel->deadband > 0 ? entry.published : entry.reading;
    const bool changed = !entry.known || always || Moved(last, reading, entry.channel.get());
    entry.reading = reading;
    entry.known = true;
    entry.clearing = false;
    if (changed) entry.published = reading;
    if (changed && !entry.dirty) {
      entry.dirty = true;
      dirty_.push_back(slot);
    }
    wake = changed && !signalled_;
    signalled_ = signalled_ || changed;
  }
  if (wake) Wake();
}

void MqttClient::Clear(std::size_t slot) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[slot];
    entry.known = false;
    entry.clearing = true;
    if (!entry.dirty) {
      entry.dirty = true;
      dirty_.push_back(slot);
    }
    wake = !signalled_;
    signalled_ = true;
  }
  if (wake) Wake();
}

void MqttClient::Refuse(const std::string& topic, std::string_view payload, const std::string& why,
                        std::size_t length) {
  if (length == std::string_view::npos) length = payload.size();
  JsonObject json;
  json.Add("topic", std::string_view(topic).substr(0, EchoTopic));
  if (topic.size() > EchoTopic) json.Add("topic_length", static_cast<std::int64_t>(topic.size()));
  json.Add("payload", payload.substr(0, EchoPayload));
  json.Add("length", static_cast<std::int64_t>(length));
  const std::string text = json.Add("error", std::string_view(why).substr(0, EchoReason)).str();
  const auto now = steady_clock::now();
  if (now - refusal_logged_ >= RefusalLogEvery) {
    LogUnloggedRefusals(true);
    log_("refused: " + text);
    refusal_logged_ = now;
  } else {
    ++refusals_unlogged_;
  }
  // Like a reading, dropped while the broker takes nothing.
  if (connected_ && !Backlogged(2 * MaxUnacknowledged)) Put(error_topic_, text, QosReadings, false);
}

void MqttClient::LogUnloggedRefusals(bool force) {
  if (refusals_unlogged_ == 0 || (!force && steady_clock::now() - refusal_logged_ < RefusalLogEvery)) return;
  log_("refused " + std::to_string(refusals_unlogged_) +
       " more set messages in the last second (not logged one by one)");
  refusals_unlogged_ = 0;
  refusal_logged_ = steady_clock::now();
}

bool MqttClient::Send(const std::string& topic, const std::string& payload, bool retained) {
  return connected_ && Put(topic, payload, QosStatus, retained) == MOSQ_ERR_SUCCESS;
}

bool MqttClient::Room() const { return connected_ && !Backlogged(MaxUnacknowledged); }

bool MqttClient::Answer(const std::string& topic, std::string_view payload,
                        const std::optional<std::string>& correlation) {
  if (!connected_) return false;
  mosquitto_property* properties = nullptr;
  if (correlation &&
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation->data(),
                                    static_cast<std::uint16_t>(correlation->size())) != MOSQ_ERR_SUCCESS) {
    mosquitto_property_free_all(&properties);
    return false;
  }
  const int rc = Put(topic, payload, QosStatus, false, nullptr, properties);
  mosquitto_property_free_all(&properties);
  return rc == MOSQ_ERR_SUCCESS;
}

int MqttClient::Put(const std::string& topic, std::string_view payload, int qos, bool retained, int* mid,
                    const mosquitto_property* properties) {
  int id = 0;
  const int rc = mosquitto_publish_v5(mosq_, &id, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                                      retained, properties);
  if (rc == MOSQ_ERR_SUCCESS && qos > 0) unacknowledged_.insert(id);
  if (rc == MOSQ_ERR_SUCCESS && statistics_ != nullptr) statistics_->MqttPublished();
  if (mid != nullptr) *mid = id;
  return rc;
}

bool MqttClient::Backlogged(std::size_t limit) const {
  return mosquitto_want_write(mosq_) || unacknowledged_.size() >= limit;
}

std::vector<MqttClient::Outgoing> MqttClient::TakeDue(bool keep_looking) {
  std::vector<Outgoing> batch;
  const auto now = steady_clock::now();
  if (!connected_) return batch;  // signalled_ stays as it is: nobody wakes a thread that cannot publish
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::size_t slot : dirty_) {
    Entry& entry = entries_[slot];
    entry.dirty = false;
    entry.sent = now;
    batch.push_back({entry.topic, entry.reading, entry.availability, entry.clearing, entry.channel});
    entry.clearing = false;
  }
  dirty_.clear();
  if (now >= next_republish_scan_) {
    const auto every = std::chrono::seconds(config_.republish_s);
    for (Entry& entry : entries_) {
      if (entry.known && now - entry.sent >= every) {
        entry.sent = now;
        entry.published = entry.reading;
        batch.push_back({entry.topic, entry.reading, entry.availability, false, entry.channel});
      }
    }
    next_republish_scan_ = now + milliseconds(250);
  }
  if (batch.empty() && !keep_looking) signalled_ = false;
  return batch;
}

void MqttClient::Publish(const std::vector<Outgoing>& batch) {
  for (const Outgoing& out : batch) {
    const std::string payload = out.clear                        ? std::string()
                                : !out.availability              ? Payload(out.reading, out.channel.get())
                                : out.reading.status == StatusOk ? "online"
                                                                 : "offline";
    Put(out.topic, payload, out.availability || out.clear ? QosStatus : QosReadings, true);
  }
}

int MqttClient::Service(microseconds wait) {
  const int socket = mosquitto_socket(mosq_);
  pollfd fds[2] = {{socket, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
  const auto us = wait.count();
  const timespec timeout{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  if (ppoll(fds, 2, &timeout, nullptr) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    if (read(wake_fd_, &count, sizeof count) < 0) {
      // Someone else's read got it: nothing is lost, the table holds the readings.
    }
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS && (fds[0].revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  return rc;
}

void MqttClient::OnConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
  auto* client = static_cast<MqttClient*>(self);
  if (rc != 0) {
    if (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED) {
      client->refused_ = "not authorised (check broker.user and its password)";
    } else {
      client->refused_ = Clause(mosquitto_reason_string(rc));
    }
    return;
  }
  client->resync_ = true;
}

void MqttClient::OnLog(mosquitto*, void* self, int level, const char* text) {
  // libmosquitto's own errors say what went wrong below MQTT (TLS above all);
  // once per outage, like the gateway's own word on it.
  auto* client = static_cast<MqttClient*>(self);
  if (level == MOSQ_LOG_ERR && text != nullptr && !client->said_away_)
    client->log_(std::string("MQTT client: ") + text);
}

void MqttClient::OnDisconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
  // Called for the broker's DISCONNECT (rc its reason code) and for a lost
  // socket alike; the loop's error that follows ends the session.
  auto* client = static_cast<MqttClient*>(self);
  if (rc >= 128) client->closed_by_broker_ = rc;
}

void MqttClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message, const mosquitto_property* props) {
  auto* client = static_cast<MqttClient*>(self);
  const std::size_t length = static_cast<std::size_t>(std::max(message->payloadlen, 0));
  // A set beyond MaxSetPayload is refused on its length alone; what a
  // companion subscribed to (a list it retained) may be longer, up to
  // MaxCompanionPayload, and is cut to MaxSetPayload + 1 once no companion
  // takes it.
  std::string payload(static_cast<const char*>(message->payload), std::min(length, MaxCompanionPayload));
  Incoming in{message->topic, std::move(payload), length, message->retain, std::nullopt, std::nullopt, false};
  char* topic = nullptr;
  if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) != nullptr && topic != nullptr) {
    const std::size_t size = std::strlen(topic);
    if (size <= MaxResponseProperty) in.response_topic = std::string(topic, size);
    in.oversized_properties = size > MaxResponseProperty;
  }
  std::free(topic);
  void* data = nullptr;
  std::uint16_t data_length = 0;
  if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &data_length, false) != nullptr) {
    if (data_length <= MaxResponseProperty) {
      in.correlation = data != nullptr ? std::string(static_cast<const char*>(data), data_length) : std::string();
    }
    in.oversized_properties = in.oversized_properties || data_length > MaxResponseProperty;
  }
  std::free(data);
  client->inbox_.push_back(std::move(in));
}

void MqttClient::OnPublish(mosquitto*, void* self, int mid) {
  auto* client = static_cast<MqttClient*>(self);
  client->unacknowledged_.erase(mid);
  if (mid == client->offline_mid_) client->offline_sent_ = true;
}

void MqttClient::Run() {
  pthread_setname_np(pthread_self(), "mqtt");
  // A look comes some tens of microseconds after the one before: let the
  // kernel keep to that rather than add its default 50 us of slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  if (!SetUp()) return;
  while (!Stopping()) {
    LogUnloggedRefusals(false);
    if (!session_ && !UseTls()) continue;
    if (!session_ && !StartConnect()) continue;
    if (ConnectTimedOut()) continue;
    const int rc = Service(!connected_ ? std::min<microseconds>(IdleWait, milliseconds(100))
                           : looking_  ? look_
                                       : microseconds(IdleWait));
    if (rc != MOSQ_ERR_SUCCESS) {
      Lost(rc);
      continue;
    }
    if (resync_) Resync();
    HandleInbox();
    HandlePostedRefusals();
    if (connected_) {
      for (Companion* companion : companions_) companion->Tick(*this);
    }
    PublishDue();
  }
  Shutdown();
}

bool MqttClient::SetUp() {
  // Only this thread calls into libmosquitto: no threaded mode, so a publish
  // goes onto the socket at once.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    log_("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    return false;
  }
  // MQTT 5: the broker says why it closes a connection (another client took
  // the client id), and a retained set message keeps its retain flag.
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  // Readings are small and each is its own packet: no waiting for the
  // broker's acknowledgement of the one before (Nagle), which the broker
  // delays by up to 40 ms when it has nothing to send back.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_v5_callback_set(mosq_, OnDisconnect);
  mosquitto_message_v5_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_log_callback_set(mosq_, OnLog);
  mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", QosStatus, true);
  if (!config_.user.empty()) {
    mosquitto_username_pw_set(mosq_, config_.user.c_str(), config_.password ? config_.password->c_str() : nullptr);
  }
  // A CA file means TLS or no connection: until libmosquitto takes it, the
  // gateway does not connect at all.
  tls_ready_ = config_.ca_file.empty();
  where_ = config_.host + ":" + std::to_string(config_.port);
  look_ = FirstLook;
  back_off_ = FirstBackOff;
  return true;
}

void MqttClient::WaitBackOff() {
  WaitStop(back_off_);
  back_off_ = std::min(back_off_ * 2, LongestBackOff);
}

bool MqttClient::UseTls() {
  if (tls_ready_) return true;
  const int rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
  tls_ready_ = rc == MOSQ_ERR_SUCCESS;
  if (tls_ready_) return true;
  const auto now = steady_clock::now();
  if (!said_tls_ || now - ca_said_ >= CaLogEvery) {
    log_("cannot use the CA file " + config_.ca_file + ": " + Reason(rc) +
         "; not connecting to the broker without TLS, retrying with back-off");
    said_tls_ = true;
    ca_said_ = now;
  }
  WaitBackOff();
  return false;
}

bool MqttClient::StartConnect() {
  // Without blocking: the socket's connect, the TLS handshake and CONNECT
  // all go on in Service(), which a stop interrupts. (A host name is still
  // looked up here.)
  const int rc = ever_ ? mosquitto_reconnect_async(mosq_)
                       : mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
  ever_ = true;
  if (rc != MOSQ_ERR_SUCCESS) {
    if (!said_away_) log_("cannot reach the broker at " + where_ + ": " + Reason(rc) + "; retrying with back-off");
    said_away_ = true;
    refused_since_lost_ = true;
    SayCaProblem();
    WaitBackOff();
    return false;
  }
  session_ = true;
  connect_started_ = steady_clock::now();
  return true;
}

bool MqttClient::ConnectTimedOut() {
  if (connected_ || resync_ || steady_clock::now() - connect_started_ < ConnectTimeout) return false;
  session_ = false;
  SayCaProblem();
  if (!said_away_) {
    log_("cannot connect to the broker at " + where_ + ": no answer within " +
         std::to_string(ConnectTimeout.count() / 1000) + " s; polling goes on, retrying with back-off");
  }
  said_away_ = true;
  WaitBackOff();
  return true;
}

std::string MqttClient::LostReason(int rc) {
  std::string why = refused_.empty() ? Reason(rc) : std::exchange(refused_, "");
  const int code = std::exchange(closed_by_broker_, 0);
  if (code == MQTT_RC_SESSION_TAKEN_OVER) {
    why = "the broker closed the connection: another client took the client id " + config_.client_id;
  } else if (code != 0) {
    why = "the broker closed the connection: " + Clause(mosquitto_reason_string(code));
  } else if (rc == MOSQ_ERR_CONN_LOST && connected_) {
    // An orderly close without a DISCONNECT: what a broker does when it
    // stops or restarts, once; and what some do (with MQTT 5 most say so)
    // when another client connects with the same id, which then happens
    // again soon after each reconnect.
    quick_silent_closes_ = steady_clock::now() - connected_at_ < StableConnection ? quick_silent_closes_ + 1 : 1;
    if (quick_silent_closes_ >= 2) {
      why = "the broker closed the connection without a word again, " + std::to_string(quick_silent_closes_) +
            " times within " + std::to_string(StableConnection.count() / 1000) +
            " s of connecting: another client likely takes the client id " + config_.client_id +
            " (or the broker keeps restarting)";
    } else {
      why = "the broker closed the connection: it stopped or restarted (or another client took the client id " +
            config_.client_id + ")";
    }
  } else if (rc == MOSQ_ERR_KEEPALIVE) {
    why = "no answer within " + std::to_string(config_.keepalive_s) + " s";
  }
  return why;
}

void MqttClient::Lost(int rc) {
  session_ = false;
  // libmosquitto sends those again on the next connection or not at all:
  // either way they no longer wait for this one.
  unacknowledged_.clear();
  const std::string why = LostReason(rc);
  if (!connected_) {
    refused_since_lost_ = true;
    SayCaProblem();
  } else {
    refused_since_lost_ = false;
  }
  if (connected_ && steady_clock::now() - connected_at_ >= StableConnection) back_off_ = FirstBackOff;
  if (std::exchange(connected_, false)) {
    down_since_ = steady_clock::now().time_since_epoch().count();
    if (statistics_ != nullptr) statistics_->MqttConnected(false);
    log_("lost the broker at " + where_ + ": " + why + "; polling goes on, reconnecting with back-off");
  } else if (!said_away_) {
    log_("cannot connect to the broker at " + where_ + ": " + why + "; polling goes on, retrying with back-off");
  }
  said_away_ = true;
  WaitBackOff();
}

void MqttClient::Resync() {
  resync_ = false;
  // Every .../set under the prefix (an input's is refused, not ignored), each
  // message with the retain flag it was published with: a retained set is
  // refused rather than carried out again at every connect.
  for (const std::string& filter : SetFilters(config_.prefix)) {
    mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
  }
  Put(status_topic_, "online", QosStatus, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_.clear();
    for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
      // An emptying the broker has not had yet is still due.
      entries_[slot].dirty = entries_[slot].known || entries_[slot].clearing;
      if (entries_[slot].dirty) dirty_.push_back(slot);
    }
  }
  connected_ = true;
  connected_at_ = steady_clock::now();
  down_since_ = 0;
  if (statistics_ != nullptr) statistics_->MqttConnected(true);
  said_away_ = false;
  said_tls_ = false;
  // A broker that restarted refused the attempts in between; a take-over
  // lets the next one in at once.
  const bool after_refusals = std::exchange(refused_since_lost_, false) && ever_connected_;
  ever_connected_ = true;
  log_("connected to the broker at " + where_ + " as " + config_.client_id +
       (after_refusals ? " (after refused attempts: the broker had stopped or restarted)" : ""));
  for (Companion* companion : companions_) {
    // With their retain flags as published, like the sets: a companion tells
    // a retained request (or the removal of one) from a live one.
    for (const std::string& filter : companion->Filters()) {
      mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    }
    companion->Connected(*this);
  }
}

void MqttClient::HandleInbox() {
  for (Incoming& in : inbox_) {
    bool taken = false;
    for (Companion* companion : companions_) taken = taken || companion->Received(*this, in);
    if (taken) continue;
    if (in.payload.size() > MaxSetPayload + 1) in.payload.resize(MaxSetPayload + 1);
    // An empty retained message only deletes the retained one (the way to
    // clear a stray retained set): no command, nothing to refuse.
    if (in.retained && in.length == 0) continue;
    if (in.retained) {
      Refuse(in.topic, in.payload,
             "retained set ignored: a set is a command, carried out once; publish it without retain", in.length);
    } else if (in.length > MaxSetPayload) {
      Refuse(in.topic, in.payload,
             "the payload is " + std::to_string(in.length) + " bytes; a set takes at most " +
                 std::to_string(MaxSetPayload),
             in.length);
    } else {
      on_set_(in.topic, in.payload);
    }
  }
  inbox_.clear();
}

void MqttClient::HandlePostedRefusals() {
  std::vector<Refusal> refusals;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals.swap(posted_refusals_);
  }
  for (const Refusal& refusal : refusals) Refuse(refusal.topic, refusal.payload, refusal.why);
}

void MqttClient::SayCaProblem() {
  if (config_.ca_file.empty()) return;
  const auto now = steady_clock::now();
  if (ca_said_ != steady_clock::time_point{} && now - ca_said_ < CaLogEvery) return;
  const std::string why = CaFileProblem(config_.ca_file);
  if (why.empty()) return;
  log_("cannot use the CA file " + config_.ca_file + ": " + why +
       "; not connecting to the broker without TLS, retrying with back-off");
  ca_said_ = now;
}

void MqttClient::PublishDue() {
  if (connected_ && Backlogged(2 * MaxUnacknowledged)) {
    // The broker takes nothing more just now: each topic keeps its latest
    // reading in the table, and the socket's room (or an acknowledgement)
    // wakes the thread to send them.
    looking_ = false;
    look_ = FirstLook;
    return;
  }
  const bool look_later = looking_ && look_ * 2 <= LastLook;  // should this look find nothing
  const std::vector<Outgoing> batch = TakeDue(look_later);
  Publish(batch);
  look_ = !batch.empty() ? FirstLook : look_ * 2;
  looking_ = !batch.empty() || look_later;
  if (!looking_) look_ = FirstLook;
}

void MqttClient::Shutdown() {
  // What the lines offered last goes out before "offline": the safe values a
  // stop wrote among it.
  if (connected_) Publish(TakeDue(false));
  if (connected_) {
    for (Companion* companion : companions_) companion->Closing(*this);
  }
  if (std::exchange(connected_, false)) {
    if (statistics_ != nullptr) statistics_->MqttConnected(false);
    int mid = 0;
    offline_mid_ = -1;
    if (Put(status_topic_, "offline", QosStatus, true, &mid) == MOSQ_ERR_SUCCESS) {
      offline_mid_ = mid;
      const auto deadline = steady_clock::now() + milliseconds(500);
      while (!offline_sent_ && steady_clock::now() < deadline) {
        if (Service(milliseconds(20)) != MOSQ_ERR_SUCCESS) break;
      }
    }
    mosquitto_disconnect(mosq_);
    Service(microseconds(0));
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

}  // namespace korvane::cli::serve
