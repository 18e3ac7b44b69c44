#include "serve_broker.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "report.h"

namespace korvane::cli::serve {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int QosReadings = 0;
constexpr int QosStatus = 1;
constexpr milliseconds FirstBackOff{500};
constexpr milliseconds LongestBackOff{30000};
constexpr int LoopWaitMs = 50;

std::string DefaultClientId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "host");
  return "korvane-" + std::string(host);
}

std::string Reason(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

std::string Broker::Payload(const std::string& value, std::string_view status, const std::string& ts) {
  JsonObject json;
  if (!value.empty()) json.AddRaw("value", value);
  return json.Add("status", status).Add("ts", ts).str();
}

Broker::Broker(const BrokerConfig& config, Log log, SetHandler on_set)
    : config_(config),
      log_(std::move(log)),
      on_set_(std::move(on_set)),
      status_topic_(config.prefix + "/status"),
      error_topic_(config.prefix + "/error") {
  if (config_.client_id.empty()) config_.client_id = DefaultClientId();
}

Broker::~Broker() { Stop(); }

void Broker::Start() { thread_ = std::thread([this] { Run(); }); }

void Broker::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Broker::WaitStop(milliseconds ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return stop_cv_.wait_for(lock, ms, [this] { return stop_; });
}

void Broker::Offer(const std::string& topic, const std::string& value, std::string_view status, const std::string& ts,
                   bool always) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, added] = entries_.try_emplace(topic);
  Entry& entry = it->second;
  if (added || always || entry.value != value || entry.status != status) entry.dirty = true;
  entry.value = value;
  entry.status = std::string(status);
  entry.ts = ts;
  if (entry.dirty && connected_) PublishLocked(topic, entry);
}

void Broker::Error(const std::string& json) {
  log_("refused: " + json);
  std::lock_guard<std::mutex> lock(mutex_);
  if (connected_) {
    mosquitto_publish(mosq_, nullptr, error_topic_.c_str(), static_cast<int>(json.size()), json.data(), QosReadings,
                      false);
  }
}

void Broker::PublishLocked(const std::string& topic, Entry& entry) {
  const std::string payload = Payload(entry.value, entry.status, entry.ts);
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   QosReadings, true);
  if (rc == MOSQ_ERR_SUCCESS) {
    entry.dirty = false;
    entry.sent = steady_clock::now();
  }
}

void Broker::FlushDue() {
  const auto now = steady_clock::now();
  const auto every = std::chrono::seconds(config_.republish_s);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [topic, entry] : entries_) {
    if (!connected_) return;
    if (entry.dirty || now - entry.sent >= every) PublishLocked(topic, entry);
  }
}

void Broker::OnConnect(mosquitto*, void* self, int rc) {
  auto* broker = static_cast<Broker*>(self);
  if (rc != 0) {
    broker->log_("the broker refused the connection: " + std::string(mosquitto_connack_string(rc)));
    return;
  }
  broker->resync_ = true;
}

void Broker::OnDisconnect(mosquitto*, void* self, int) { static_cast<Broker*>(self)->connected_ = false; }

void Broker::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* broker = static_cast<Broker*>(self);
  std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(std::max(message->payloadlen, 0)));
  broker->inbox_.emplace_back(message->topic, std::move(payload));
}

void Broker::OnPublish(mosquitto*, void* self, int mid) {
  auto* broker = static_cast<Broker*>(self);
  if (mid == broker->offline_mid_) broker->offline_sent_ = true;
}

void Broker::Run() {
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    log_("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    return;
  }
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_will_set(mosq_, status_topic_.c_str(), 7, "offline", QosStatus, true);
  if (!config_.user.empty()) {
    mosquitto_username_pw_set(mosq_, config_.user.c_str(), config_.password ? config_.password->c_str() : nullptr);
  }
  if (!config_.ca_file.empty()) {
    const int rc = mosquitto_tls_set(mosq_, config_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) log_("cannot use the CA file " + config_.ca_file + ": " + Reason(rc));
  }

  const std::string where = config_.host + ":" + std::to_string(config_.port);
  bool session = false;  // a socket to the broker, connected or about to be
  bool ever = false;
  bool said_away = false;
  milliseconds back_off = FirstBackOff;
  while (!WaitStop(milliseconds(0))) {
    if (!session) {
      const int rc = ever ? mosquitto_reconnect(mosq_)
                          : mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!said_away) log_("cannot reach the broker at " + where + ": " + Reason(rc) + "; retrying with back-off");
        said_away = true;
        WaitStop(back_off);
        back_off = std::min(back_off * 2, LongestBackOff);
        continue;
      }
      ever = true;
      session = true;
    }
    const int rc = mosquitto_loop(mosq_, LoopWaitMs, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      session = false;
      if (connected_.exchange(false) || !said_away) {
        log_("lost the broker at " + where + ": " + Reason(rc) + "; polling goes on, reconnecting with back-off");
      }
      said_away = true;
      WaitStop(back_off);
      back_off = std::min(back_off * 2, LongestBackOff);
      continue;
    }
    if (resync_.exchange(false)) {
      mosquitto_subscribe(mosq_, nullptr, (config_.prefix + "/+/+/aout/+/set").c_str(), 1);
      mosquitto_subscribe(mosq_, nullptr, (config_.prefix + "/+/+/dout/+/set").c_str(), 1);
      mosquitto_publish(mosq_, nullptr, status_topic_.c_str(), 6, "online", QosStatus, true);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [topic, entry] : entries_) entry.dirty = true;
      }
      connected_ = true;
      said_away = false;
      back_off = FirstBackOff;
      log_("connected to the broker at " + where + " as " + config_.client_id);
    }
    for (auto& [topic, payload] : inbox_) on_set_(topic, payload);
    inbox_.clear();
    FlushDue();
  }
  Shutdown();
}

void Broker::Shutdown() {
  if (connected_) {
    int mid = 0;
    offline_mid_ = -1;
    {
      // Readings published from now on would overtake the goodbye.
      std::lock_guard<std::mutex> lock(mutex_);
      connected_ = false;
    }
    if (mosquitto_publish(mosq_, &mid, status_topic_.c_str(), 7, "offline", QosStatus, true) == MOSQ_ERR_SUCCESS) {
      offline_mid_ = mid;
      const auto deadline = steady_clock::now() + milliseconds(500);
      while (!offline_sent_ && steady_clock::now() < deadline) {
        if (mosquitto_loop(mosq_, 20, 1) != MOSQ_ERR_SUCCESS) break;
      }
    }
    mosquitto_disconnect(mosq_);
    mosquitto_loop(mosq_, 20, 1);
  }
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

}  // namespace korvane::cli::serve
