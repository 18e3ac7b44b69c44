// SPDX-License-Identifier: MIT
#include "gateway.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "child_server.h"
#include "loopback.h"
#include "peer.h"

namespace korvane::bench {

// fetch_add gives each caller its own tick, even when calls overlap. The time is stored before the
// tick number, whose release store pairs with the acquire load in SampledNs: a reader that finds
// the number in the slot finds its time already written. Swapping the two stores would break that.
std::int64_t TickClock::NowMs() {
  const std::int64_t tick = next_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t slot = static_cast<std::size_t>(tick) % Ring;
  ns_[slot].store(MonotonicNs(), std::memory_order_relaxed);
  tick_[slot].store(tick, std::memory_order_release);
  return tick;
}

std::int64_t TickClock::SampledNs(std::int32_t value) const {
  const std::int64_t latest = next_.load(std::memory_order_acquire) - 1;
  if (latest < 0 || value < 0 || value >= Period) return -1;
  // Steps back from the latest tick to the nearest one with this remainder. With latest 23456,
  // value 3450 lies 6 ticks back at 23450, while 3460 lies 9996 back at 13460. Adding Period keeps
  // the distance from going negative: with latest 5, value 8 gives 9997 and so tick -9992, which
  // is refused below.
  const std::int64_t tick = latest - ((latest - value) % Period + Period) % Period;
  const std::size_t slot = static_cast<std::size_t>(tick) % Ring;
  // The slot must still hold this very tick. After 65536 more ticks it is reused, and a tick just
  // handed out may not have been stored yet; both cases return -1. The test for a negative tick
  // comes first, before the slot is read.
  if (tick < 0 || tick_[slot].load(std::memory_order_acquire) != tick) return -1;
  return ns_[slot].load(std::memory_order_relaxed);
}

Broker::Broker(const std::string& dir) {
  const std::string conf = dir + "/mosquitto.conf";
  const char* program = std::getenv("KORVANE_BENCH_MOSQUITTO");
  if (program == nullptr) program = "/usr/sbin/mosquitto";
  // The callback writes the configuration for the port it is given. The stream is a temporary that
  // closes at the end of its statement, so the file is complete before mosquitto reads it.
  port_ = testing::ServeOnFreePort([&](int port) {
    // Nagle off on the broker's side too, so that the subscriber gets each
    // reading as it comes rather than after a delayed acknowledgement. Started
    // as root, the broker stays root, and so keeps the signal that ends it with
    // the benchmark (a change of user drops that).
    std::ofstream(conf) << "listener " << port << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\nset_tcp_nodelay true\nuser root\n";
    // Drops the child of an earlier attempt before another starts with the same configuration and
    // log file.
    process_.reset();
    try {
      process_ = std::make_unique<testing::Process>(std::vector<std::string>{program, "-c", conf}, dir + "/broker.log");
    } catch (const std::exception&) {
      // An exception while starting the child becomes a result for ServeOnFreePort instead of
      // leaving the constructor.
      return testing::PortBind::Failed;
    }
    return testing::WaitChildListens(*process_, port, std::chrono::seconds(5));
  });
  up_ = port_ != 0;
}

// The callbacks are set before connecting and starting the loop, because libmosquitto's thread
// calls them with this object from then on. Any failure leaves mosq_ null; ready_ then stays false
// and the destructor has nothing to undo.
Subscriber::Subscriber(int port, const std::string& filter, const TickClock& clock) : clock_(clock), filter_(filter) {
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return;
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_subscribe_callback_set(mosq_, OnSubscribe);
  mosquitto_message_callback_set(mosq_, OnMessage);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
}

Subscriber::~Subscriber() {
  if (mosq_ == nullptr) return;
  // The order matters: without force, loop_stop waits for the network thread, which ends only
  // after a disconnect. Once it has been joined no callback can touch this object, and the client
  // can be destroyed.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

bool Subscriber::WaitReady(int within_ms) const {
  // Sleeps in steps of 10 ms, so the limit is rounded up: 25 allows three sleeps, about 30 ms. A
  // limit of zero just reports the current state.
  for (int waited = 0; !ready_ && waited < within_ms; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready_;
}

void Subscriber::OnConnect(mosquitto* mosq, void* self, int rc) {
  // Subscribing here rather than once in the constructor also restores the subscription after a
  // reconnect, since a clean session does not keep it.
  if (rc == 0) mosquitto_subscribe(mosq, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 0);
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  static_cast<Subscriber*>(self)->ready_ = true;
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  // The arrival time is taken before parsing and before waiting for the mutex, so neither adds to
  // the latency.
  const std::int64_t now = MonotonicNs();
  auto* subscriber = static_cast<Subscriber*>(self);
  // Retained messages are what an earlier gateway left on the broker.
  if (message->retain || message->payloadlen <= 0) return;
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(message->payloadlen));
  constexpr std::string_view key = "{\"value\":";
  if (payload.substr(0, key.size()) != key) return;
  // The payload has no terminating null, so up to eight characters are copied into a string for
  // strtol, which stops at the first non-digit: 1234 followed by a comma gives 1234.
  const std::string number(payload.substr(key.size(), 8));
  const auto value = static_cast<std::int32_t>(std::strtol(number.c_str(), nullptr, 10));
  // Counted outside the window too, so received() moves on even when no window is open.
  subscriber->received_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(subscriber->mutex_);
  if (!subscriber->counting_) return;
  // Counted before the tick is looked up, so readings can exceed the number of latencies.
  ++subscriber->window_.readings;
  const std::int64_t sampled = subscriber->clock_.SampledNs(value);
  // Drops the -1 of an unknown tick, and the zero that slot 0 holds before its first time is
  // stored, as its tick number starts out as 0 as well.
  if (sampled > 0 && sampled <= now) subscriber->window_.latency_us.push_back(static_cast<double>(now - sampled) / 1e3);
}

void Subscriber::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = {};
  counting_ = true;
  started_ns_ = MonotonicNs();
}

Subscriber::Window Subscriber::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  counting_ = false;
  window_.seconds = static_cast<double>(MonotonicNs() - started_ns_) / 1e9;
  // Moves the latencies out rather than copying them; Start() puts a fresh window in place before
  // the next use.
  return std::move(window_);
}

std::int64_t ChildThreadCpuNs(int pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  std::int64_t total = -1;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    std::int64_t ns = 0;
    // Starting from -1 tells "no such thread" from "no CPU time yet": two matching threads with
    // 300 and 200 ns take the total from -1 to 300 to 500. A thread that ends during the scan
    // fails to open and is skipped. Linux cuts comm to 15 characters, so a longer name matches
    // nothing.
    if (comm == name && (std::ifstream(task + "/schedstat") >> ns)) total = std::max<std::int64_t>(total, 0) + ns;
  }
  closedir(dir);
  return total;
}

std::unique_ptr<testing::Process> StartGateway(const std::string& tool, const std::string& dir,
                                               const std::string& config) {
  const std::string file = dir + "/serve.toml";
  // The temporary stream is closed at the end of this statement, so the tool finds the whole
  // configuration when it starts.
  std::ofstream(file) << config;
  return std::make_unique<testing::Process>(std::vector<std::string>{tool, "serve", "--config", file},
                                            dir + "/gateway.log");
}

}  // namespace korvane::bench
