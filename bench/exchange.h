// SPDX-License-Identifier: MIT
// The pieces the library's sections share: the eight operations as the
// library sends them to module 1, the bench peer's replies, the C interface
// on its process-wide port, and runs of exchanges measured for a while and
// interleaved scenario by scenario, so that drift of the machine hits every
// scenario alike.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/korvane.hpp"
#include "sim/bus.h"

namespace korvane::bench {

constexpr int DeadlineMs = 3000;

// ---------------------------------------------------------------- replies

std::string DataReply(std::string_view data);
// The own peer's modules: ADIn and AD8In answer 0512 on every channel.
std::string AnalogReply(const std::string& frame);

// ---------------------------------------------------------------- the eight operations

struct Operation {
  const char* name;
  std::string frame;        // as the library sends it to module 1
  std::string stop_marker;  // where the library stops reading
  std::function<std::int32_t(korvane::Port&)> core;
};

std::vector<Operation> Operations();

// `count` default modules at addresses 1 to `count`.
sim::BusConfig Modules(int count);

// ---------------------------------------------------------------- clients

// The C interface on the process-wide port, pointed at `device` as port 1.
void OpenCPort(const std::string& device);
bool CADIn(std::int32_t address, std::int32_t channel);

// ---------------------------------------------------------------- a run of exchanges

struct Rate {
  double per_s = 0;
  double client_cpu_us = 0;   // per exchange, the calling thread
  double process_cpu_us = 0;  // per exchange, the whole process (client and peer)
  std::uint64_t failures = 0;
};

// Runs `one` for `seconds` after a short warm-up.
Rate Measure(const std::function<bool()>& one, double seconds);

struct Scenario {
  std::string peer, operation, client;
  std::function<void()> open, close;
  std::function<bool()> one;
  std::size_t floor = 0;  // index of the floor scenario it is compared with
  std::vector<Rate> runs;

  double Median(double Rate::*field) const;
  // Each repetition against the floor's run of the same repetition, which ran
  // just before it: drift of the machine cancels out.
  double MedianRatio(const Scenario& floor_scenario) const;
  std::uint64_t Failures() const;
};

void RunInterleaved(std::vector<Scenario>& scenarios, int reps, double seconds);

}  // namespace korvane::bench
