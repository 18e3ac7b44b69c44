// SPDX-License-Identifier: MIT
// instant: exchanges per second and CPU per exchange against peers that
// answer at once, for the floor, the C interface and the C++ core.
#include "section.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "korvane/korvane.h"
#include "measure.h"
#include "peer.h"
#include "raw_line.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Queues every scenario first, has RunInterleaved fill in their runs, and only then prints a row
// for each. The value returned is the lowest ratio to the floor among the C interface rows, so one
// slow peer is enough to pull it down.
double InstantReplies(const Settings& settings, const Cpus& cpus) {
  Title("Instant replies: exchanges per second and CPU per exchange (median of " + std::to_string(settings.reps) +
        " x " + std::to_string(settings.seconds).substr(0, 4) +
        " s; ratio: median of each run over the floor's run before it)");

  kb::PinThisThread(cpus.peer);  // the simulator's thread inherits this
  kb::Peer peer(AnalogReply, {}, cpus.peer);
  ks::BusConfig config;
  config.modules.push_back(ks::ModuleConfig::Default(1));
  ks::Simulator sim(config);
  // Moves this thread only once the simulator is up: its thread has by then inherited the peer's
  // processor and stays there, apart from the client being measured.
  kb::PinThisThread(cpus.client);

  // The scenarios' lambdas hold references to raw, port and the elements of ops, so all three must
  // outlive RunInterleaved and ops must not change size.
  std::optional<kb::RawLine> raw;
  std::optional<korvane::Port> port;
  const std::vector<Operation> ops = Operations();
  std::vector<Scenario> scenarios;

  auto add = [&](const std::string& peer_name, const std::string& device, const Operation& op, bool with_c) {
    // The floor is kept as an index because scenarios may reallocate as it grows. It is taken
    // before the push, so the write/poll/read scenario is its own floor: the first call adds 0, 1
    // and 2, all with floor 0, and the next call starts at 3.
    const std::size_t floor = scenarios.size();
    scenarios.push_back({peer_name,
                         op.name,
                         "write/poll/read",
                         [&raw, device] { raw.emplace(device); },
                         [&raw] { raw.reset(); },
                         [&raw, &op] { return raw->Exchange(op.frame, op.stop_marker, DeadlineMs); },
                         floor,
                         {}});
    // This scenario calls CADIn(1, 3) whatever op is, so with_c must be true only for the
    // operation with that same exchange; otherwise the ratio would compare different frames.
    if (with_c) {
      scenarios.push_back({peer_name,
                           op.name,
                           "C interface",
                           [device] { OpenCPort(device); },
                           [] { ClosePort(); },
                           [] { return CADIn(1, 3); },
                           floor,
                           {}});
    }
    scenarios.push_back({peer_name,
                         op.name,
                         "C++ core",
                         [&port, device] {
      port.emplace(korvane::Port::FixedLineOpener(device));
      port->InitPort(1, 115200);
                         },
                         [&port] {
      port.reset();
    },
                        [&port, &op] { return op.core(*port) == StatusOk; }, floor, {}});
  };
  add("bench peer", peer.device_path(), ops[0], true);
  for (const Operation& op : ops) add("simulator", sim.device_path(), op, op.name == std::string("ADIn"));

  RunInterleaved(scenarios, settings.reps, settings.seconds);

  std::printf("%-11s %-9s %-16s %10s %9s %10s %10s %8s\n", "peer", "operation", "client", "exch/s", "us/exch",
              "client CPU", "proc. CPU", "ratio");
  std::printf("%-11s %-9s %-16s %10s %9s %10s %10s %8s\n", "", "", "", "", "", "us/exch", "us/exch", "to floor");
  // Starts above any real ratio so that the first C interface row replaces it.
  double c_ratio_worst = 1e9;
  for (const Scenario& s : scenarios) {
    const double rate = s.Median(&Rate::per_s);
    const double ratio = s.MedianRatio(scenarios[s.floor]);
    // 1e6 / rate turns exchanges per second into microseconds for each: 20000 a second gives 50.0.
    std::printf("%-11s %-9s %-16s %10.0f %9.1f %10.1f %10.1f %8.2f", s.peer.c_str(), s.operation.c_str(),
                s.client.c_str(), rate, 1e6 / rate, s.Median(&Rate::client_cpu_us), s.Median(&Rate::process_cpu_us),
                ratio);
    if (s.Failures() != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(s.Failures()));
    std::printf("\n");
    if (s.client == "C interface") c_ratio_worst = std::min(c_ratio_worst, ratio);
  }
  return c_ratio_worst;
}

}  // namespace

Outcomes RunInstant(const Settings& settings, const Cpus& cpus) {
  const double c_ratio = InstantReplies(settings, cpus);
  // The bound applies to the worst peer: ratios of 0.99 and 0.95 miss it, although their mean
  // would pass.
  return {Reached(c_ratio >= 0.96, "%.2f of the floor (worst peer)", c_ratio)};
}

}  // namespace korvane::bench
