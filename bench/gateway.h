// SPDX-License-Identifier: MIT
// The gateway section's parts: `korvane serve` and a mosquitto broker as
// children of korvane-bench, a subscriber in this process that counts the
// readings and times them, and a clock for the simulator's signals that
// ticks once per reply, so that every poll reads a new value and every value
// names the reply it came from.
#pragma once

#include <mosquitto.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"
#include "sim/bus.h"

namespace korvane::bench {

// A clock for sim::SimulatorOptions::clock that moves on by one millisecond
// each time it is read, and remembers on CLOCK_MONOTONIC when each tick was
// taken. The bus reads its clock once per reply it makes (and once when it
// starts), so an analog input on Ramp(0, Period, Period) answers tick
// mod Period: a new value on every poll, and one that tells which reply a
// published reading came from.
class TickClock final : public sim::Clock {
 public:
  static constexpr std::int32_t Period = 10000;

  std::int64_t NowMs() override;
  // When the latest tick whose ramp value is `value` was taken, in
  // nanoseconds on CLOCK_MONOTONIC; -1 when it is no longer known.
  std::int64_t SampledNs(std::int32_t value) const;

 private:
  static constexpr std::size_t Ring = 1 << 16;  // far more ticks than a reading can be late by
  std::atomic<std::int64_t> next_{0};
  std::array<std::atomic<std::int64_t>, Ring> tick_{};
  std::array<std::atomic<std::int64_t>, Ring> ns_{};
};

// mosquitto on 127.0.0.1 on a free port, anonymous, without persistence, on
// a configuration file it writes in `dir`; stopped when destroyed.
class Broker {
 public:
  explicit Broker(const std::string& dir);
  // False when mosquitto could not be started (not installed).
  bool up() const noexcept { return up_; }
  int port() const noexcept { return port_; }
  std::string Output() const { return process_ ? process_->Output() : ""; }

 private:
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<testing::Process> process_;
};

// A subscriber to `filter` on the broker, on libmosquitto's own thread.
// Counts the readings it receives ({"value":V,...} payloads) and, between
// Start() and Stop(), keeps for each the time from the tick that produced
// its value to its arrival here.
class Subscriber {
 public:
  Subscriber(int port, const std::string& filter, const TickClock& clock);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // True once subscribed.
  bool WaitReady(int within_ms) const;
  // Readings received since the subscriber started.
  std::uint64_t received() const noexcept { return received_.load(); }

  struct Window {
    std::uint64_t readings = 0;
    double seconds = 0;
    std::vector<double> latency_us;  // one per reading whose tick is known
  };
  void Start();
  Window Stop();

 private:
  static void OnConnect(mosquitto* mosq, void* self, int rc);
  static void OnSubscribe(mosquitto* mosq, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto* mosq, void* self, const mosquitto_message* message);

  const TickClock& clock_;
  std::string filter_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> received_{0};
  std::mutex mutex_;  // guards the window
  bool counting_ = false;
  std::int64_t started_ns_ = 0;
  Window window_;
};

// CPU time so far of the threads of process `pid` named `name`
// (/proc/PID/task/*/comm, schedstat), in nanoseconds; -1 when there is none.
std::int64_t ChildThreadCpuNs(int pid, const std::string& name);

// `korvane serve` (the tool at `tool`) on `config`, written to DIR/serve.toml,
// its output to DIR/gateway.log.
std::unique_ptr<testing::Process> StartGateway(const std::string& tool, const std::string& dir,
                                               const std::string& config);

}  // namespace korvane::bench
