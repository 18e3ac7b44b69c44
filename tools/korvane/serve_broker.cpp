#include "serve_broker.h"

#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "korvane/korvane.h"
#include "report.h"

namespace korvane::cli::serve {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int QosReadings = 0;
constexpr int QosStatus = 1;
constexpr milliseconds FirstBackOff{500};
constexpr milliseconds LongestBackOff{30000};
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

std::string DefaultClientId() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "host");
  return "korvane-" + std::string(host);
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

bool SameReading(const Broker::Reading& a, const Broker::Reading& b) {
  if (a.status != b.status) return false;
  return a.status != StatusOk || a.value == b.value || (std::isnan(a.value) && std::isnan(b.value));
}

}  // namespace

std::string Timestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

std::string Broker::Payload(const Reading& reading) {
  JsonObject json;
  if (reading.status == StatusOk) json.AddRaw("value", JsonNumber(reading.value));
  return json.Add("status", StatusName(reading.status)).Add("ts", Timestamp(reading.at)).str();
}

Broker::Broker(const BrokerConfig& config, Log log, SetHandler on_set)
    : config_(config),
      log_(std::move(log)),
      on_set_(std::move(on_set)),
      status_topic_(config.prefix + "/status"),
      error_topic_(config.prefix + "/error"),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (config_.client_id.empty()) config_.client_id = DefaultClientId();
}

Broker::~Broker() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Broker::Start() { thread_ = std::thread([this] { Run(); }); }

void Broker::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
}

void Broker::Wake() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
    // Full or closed: the thread is awake or gone either way.
  }
}

bool Broker::Stopping() {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  return stop_;
}

bool Broker::WaitStop(milliseconds ms) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return stop_cv_.wait_for(lock, ms, [this] { return stop_; });
}

std::size_t Broker::Slot(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, added] = slots_.try_emplace(topic, entries_.size());
  if (added) entries_.push_back({topic, {}, false, false, {}});
  return it->second;
}

std::size_t Broker::AvailabilitySlot(const std::string& topic) {
  const std::size_t slot = Slot(topic);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[slot].availability = true;
  return slot;
}

void Broker::PostError(std::string json) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_errors_.push_back(std::move(json));
  }
  Wake();
}

void Broker::Offer(std::size_t slot, const Reading& reading, bool always) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[slot];
    const bool changed = !entry.known || always || !SameReading(entry.reading, reading);
    entry.reading = reading;
    entry.known = true;
    if (changed && !entry.dirty) {
      entry.dirty = true;
      dirty_.push_back(slot);
    }
    wake = changed && !signalled_;
    signalled_ = signalled_ || changed;
  }
  if (wake) Wake();
}

void Broker::Error(const std::string& json) {
  log_("refused: " + json);
  if (connected_) {
    mosquitto_publish(mosq_, nullptr, error_topic_.c_str(), static_cast<int>(json.size()), json.data(), QosReadings,
                      false);
  }
}

std::vector<Broker::Outgoing> Broker::TakeDue(bool keep_looking) {
  std::vector<Outgoing> batch;
  const auto now = steady_clock::now();
  if (!connected_) return batch;  // signalled_ stays as it is: nobody wakes a thread that cannot publish
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::size_t slot : dirty_) {
    Entry& entry = entries_[slot];
    entry.dirty = false;
    entry.sent = now;
    batch.push_back({entry.topic, entry.reading, entry.availability});
  }
  dirty_.clear();
  if (now >= next_republish_scan_) {
    const auto every = std::chrono::seconds(config_.republish_s);
    for (Entry& entry : entries_) {
      if (entry.known && now - entry.sent >= every) {
        entry.sent = now;
        batch.push_back({entry.topic, entry.reading, entry.availability});
      }
    }
    next_republish_scan_ = now + milliseconds(250);
  }
  if (batch.empty() && !keep_looking) signalled_ = false;
  return batch;
}

void Broker::Publish(const std::vector<Outgoing>& batch) {
  for (const Outgoing& out : batch) {
    const std::string payload =
        !out.availability ? Payload(out.reading) : out.reading.status == StatusOk ? "online" : "offline";
    mosquitto_publish(mosq_, nullptr, out.topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      out.availability ? QosStatus : QosReadings, true);
  }
}

int Broker::Service(microseconds wait) {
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

void Broker::OnConnect(mosquitto*, void* self, int rc) {
  auto* broker = static_cast<Broker*>(self);
  if (rc != 0) {
    broker->refused_ = Clause(mosquitto_connack_string(rc));
    if (rc == 4 || rc == 5) broker->refused_ += " (check broker.user and its password)";
    return;
  }
  broker->resync_ = true;
}

void Broker::OnLog(mosquitto*, void* self, int level, const char* text) {
  // libmosquitto's own errors say what went wrong below MQTT (TLS above all);
  // once per outage, like the gateway's own word on it.
  auto* broker = static_cast<Broker*>(self);
  if (level == MOSQ_LOG_ERR && text != nullptr && !broker->said_away_) broker->log_(std::string("MQTT client: ") + text);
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
  pthread_setname_np(pthread_self(), "broker");
  // A look comes some tens of microseconds after the one before: let the
  // kernel keep to that rather than add its default 50 us of slack.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  // Only this thread calls into libmosquitto: no threaded mode, so a publish
  // goes onto the socket at once.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    log_("cannot make an MQTT client: " + std::string(std::strerror(errno)));
    return;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Readings are small and each is its own packet: no waiting for the
  // broker's acknowledgement of the one before (Nagle), which the broker
  // delays by up to 40 ms when it has nothing to send back.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_log_callback_set(mosq_, OnLog);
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
  bool looking = false;  // readings are coming: look again after `look`, unwoken
  microseconds look = FirstLook;
  milliseconds back_off = FirstBackOff;
  auto wait_back_off = [&] {
    WaitStop(back_off);
    back_off = std::min(back_off * 2, LongestBackOff);
  };
  while (!Stopping()) {
    if (!session) {
      const int rc = ever ? mosquitto_reconnect(mosq_)
                          : mosquitto_connect(mosq_, config_.host.c_str(), config_.port, config_.keepalive_s);
      if (rc != MOSQ_ERR_SUCCESS) {
        if (!said_away_) log_("cannot reach the broker at " + where + ": " + Reason(rc) + "; retrying with back-off");
        said_away_ = true;
        wait_back_off();
        continue;
      }
      ever = true;
      session = true;
    }
    const int rc = Service(looking ? look : microseconds(IdleWait));
    if (rc != MOSQ_ERR_SUCCESS) {
      session = false;
      const std::string why = refused_.empty() ? Reason(rc) : std::exchange(refused_, "");
      if (std::exchange(connected_, false)) {
        log_("lost the broker at " + where + ": " + why + "; polling goes on, reconnecting with back-off");
      } else if (!said_away_) {
        log_("cannot connect to the broker at " + where + ": " + why + "; polling goes on, retrying with back-off");
      }
      said_away_ = true;
      wait_back_off();
      continue;
    }
    if (resync_) {
      resync_ = false;
      mosquitto_subscribe(mosq_, nullptr, (config_.prefix + "/+/+/aout/+/set").c_str(), 1);
      mosquitto_subscribe(mosq_, nullptr, (config_.prefix + "/+/+/dout/+/set").c_str(), 1);
      mosquitto_publish(mosq_, nullptr, status_topic_.c_str(), 6, "online", QosStatus, true);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        dirty_.clear();
        for (std::size_t slot = 0; slot < entries_.size(); ++slot) {
          entries_[slot].dirty = entries_[slot].known;
          if (entries_[slot].known) dirty_.push_back(slot);
        }
      }
      connected_ = true;
      said_away_ = false;
      back_off = FirstBackOff;
      log_("connected to the broker at " + where + " as " + config_.client_id);
    }
    for (auto& [topic, payload] : inbox_) on_set_(topic, payload);
    inbox_.clear();
    std::vector<std::string> errors;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      errors.swap(posted_errors_);
    }
    for (const std::string& json : errors) Error(json);
    const bool look_later = looking && look * 2 <= LastLook;  // should this look find nothing
    const std::vector<Outgoing> batch = TakeDue(look_later);
    Publish(batch);
    look = !batch.empty() ? FirstLook : look * 2;
    looking = !batch.empty() || look_later;
    if (!looking) look = FirstLook;
  }
  Shutdown();
}

void Broker::Shutdown() {
  if (std::exchange(connected_, false)) {
    int mid = 0;
    offline_mid_ = -1;
    if (mosquitto_publish(mosq_, &mid, status_topic_.c_str(), 7, "offline", QosStatus, true) == MOSQ_ERR_SUCCESS) {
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
