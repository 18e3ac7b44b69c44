// SPDX-License-Identifier: MIT
// korvane::sim::Simulator: a bus of simulated modules behind a Linux
// pseudo-terminal, served by its own thread. Point the library at
// device_path() (KORVANE_COM<n>, or Port::FixedLineOpener) and it talks to the
// modules as it would over a serial line.
//
//   korvane::sim::BusConfig config;
//   config.modules.push_back(korvane::sim::ModuleConfig::Default(1));
//   korvane::sim::Simulator sim(config);
//   setenv("KORVANE_COM1", sim.device_path().c_str(), 1);
//   ... DAOut on module 1 ...
//   sim.analog_output(1, 0);  // what it set
//
// Every public member may be called from any thread.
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

#include "sim/bus.h"
#include "sim/config.h"

namespace korvane::sim {

struct SimulatorOptions {
  // The clock of the signals; null: SteadyClock(). Pacing always uses real time.
  Clock* clock = nullptr;
  // Called from the serving thread with one line per frame and reply.
  std::function<void(std::string_view line)> log;
  // Called from the serving thread after a frame wrote an output, before its
  // reply goes out, with the bus locked: it must not call back into the
  // Simulator.
  std::function<void(const Bus& bus)> on_change;
};

class Simulator {
 public:
  // Opens the pseudo-terminal and starts serving. Throws std::system_error
  // when the pseudo-terminal cannot be had.
  explicit Simulator(const BusConfig& config = {}, SimulatorOptions options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The slave side, e.g. /dev/pts/7: open it as a serial port.
  const std::string& device_path() const noexcept { return device_path_; }

  // Stops serving and closes the pseudo-terminal; the device goes away.
  // Idempotent; the destructor calls it.
  void Stop();
  // False after Stop() or a hang-up fault.
  bool running() const noexcept { return running_.load(); }
  // True once a hang-up fault closed the line.
  bool hung_up() const noexcept { return hung_up_.load(); }

  // Runs f(bus) with the bus locked and returns what it returns: for anything
  // the setters below do not cover. f must not call back into the Simulator.
  template <class F>
  decltype(auto) WithBus(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(bus_);
  }

  // Outputs of the module at `address`; std::out_of_range when there is no
  // such module or channel.
  std::int32_t analog_output(std::int32_t address, std::size_t channel) const;
  bool digital_output(std::int32_t address, std::size_t channel) const;
  // Frames the module at `address` was sent (0 when there is none).
  std::uint64_t frames(std::int32_t address) const;
  std::string StateJson() const;

  // Inputs; std::out_of_range when there is no such module or channel.
  void set_analog_input(std::int32_t address, std::size_t channel, Signal signal);
  void set_digital_input(std::int32_t address, std::size_t channel, DigitalSignal signal);
  void set_extended_input(std::int32_t address, std::size_t channel, DigitalSignal signal);
  void set_word4(std::int32_t address, WordInput word);
  void set_word16(std::int32_t address, WordInput word);

  // Faults take effect from the next frame on.
  void set_faults(Faults faults);
  // std::out_of_range when there is no module at `address`.
  void set_module_faults(std::int32_t address, Faults faults);
  void set_line(LineTiming line);
  LineTiming line() const;

  // Frames received from the host (to any address), and bytes sent to it.
  std::uint64_t frames_received() const noexcept { return frames_received_.load(); }
  // Waits until frames_received() >= count, each counted once its frame was
  // handled (outputs set); false when `timeout` passed first.
  bool WaitForFrames(std::uint64_t count, std::chrono::milliseconds timeout) const;
  std::uint64_t bytes_sent() const noexcept { return bytes_sent_.load(); }

 private:
  void Serve();
  Module& ModuleAt(std::int32_t address);
  const Module& ModuleAt(std::int32_t address) const;
  void CloseLine();

  mutable std::mutex mutex_;  // guards bus_ and line_
  mutable std::condition_variable frame_arrived_;
  Bus bus_;
  LineTiming line_;
  SimulatorOptions options_;
  int master_fd_ = -1;
  int slave_fd_ = -1;  // held open so that the master never sees a hang-up
  int wake_fd_ = -1;
  std::string device_path_;
  std::atomic<bool> running_{false};
  std::atomic<bool> hung_up_{false};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::thread thread_;
  std::once_flag stop_once_;
};

}  // namespace korvane::sim
