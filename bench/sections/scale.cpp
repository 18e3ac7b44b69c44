// SPDX-License-Identifier: MIT
// scale: ADIn round 1, 8 and 64 modules on one bus.
#include "section.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exchange.h"
#include "measure.h"
#include "peer.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

void Scale(const Settings& settings, const Cpus& cpus) {
  Title("Modules on one bus, ADIn on each in turn through the C interface (median of " + std::to_string(settings.reps) +
        " runs)");
  kb::PinThisThread(cpus.peer);
  // All the simulators are started while this thread is on the peer's processor, and they stay
  // alive through every run, so starting them is never part of a measurement.
  std::vector<std::unique_ptr<ks::Simulator>> sims;
  const std::vector<int> counts = {1, 8, 64};
  for (int count : counts) sims.push_back(std::make_unique<ks::Simulator>(Modules(count)));
  kb::PinThisThread(cpus.client);

  std::vector<std::vector<double>> rates(counts.size()), peaks(counts.size());
  for (int r = 0; r < settings.reps; ++r) {
    // Each repetition goes through all the bus sizes, so drift over time is spread across them.
    for (std::size_t i = 0; i < counts.size(); ++i) {
      OpenCPort(sims[i]->device_path());
      // Without this reset, a run would report the highest peak of the runs before it.
      kb::ResetPeakRss();
      std::int32_t next = 0;
      const int count = counts[i];
      // Addresses go round from 1 to count: with 8 modules, next at 8 returns to 1.
      Rate rate = Measure([&] { return CADIn(next++ % count + 1, 3); }, settings.seconds);
      peaks[i].push_back(static_cast<double>(kb::PeakRssKiB()));
      ClosePort();
      rates[i].push_back(rate.per_s);
    }
  }
  std::printf("%-8s %10s %10s %12s\n", "modules", "exch/s", "rounds/s", "VmHWM KiB");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const double rate = kb::Median(rates[i]);
    // A round is one exchange with each module: 6400 exchanges a second on 64 modules is 100.0
    // rounds.
    std::printf("%-8d %10.0f %10.1f %12.0f\n", counts[i], rate, rate / counts[i], kb::Median(peaks[i]));
  }
}

}  // namespace

Outcomes RunScale(const Settings& settings, const Cpus& cpus) {
  Scale(settings, cpus);
  return {};
}

}  // namespace korvane::bench
