// SPDX-License-Identifier: MIT
// flood: a reply behind 256 KiB of noise, the C interface against the floor.
#include "section.h"

#include <cstdio>
#include <string>
#include <vector>

#include "exchange.h"
#include "korvane/korvane.hpp"
#include "measure.h"
#include "peer.h"
#include "raw_line.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Compares two clients on a simulated line that sends noise before each reply, by exchange rate
// and peak memory. Each repetition runs the bare write/poll/read client and then the C interface
// against the same simulator, and the table prints medians over the repetitions. Failed exchanges
// of both clients are added up and printed only when there are some.
void Flood(const Settings& settings, const Cpus& cpus) {
  Title("A reply flood: " + std::to_string(settings.flood_bytes / 1024) +
        " KiB of noise before each reply (simulator), median of " + std::to_string(settings.reps) + " runs");
  // A new thread inherits the processor of the one that starts it, so the simulator is built while
  // this thread sits on the peer's processor; only then does it move to the client's.
  kb::PinThisThread(cpus.peer);
  ks::BusConfig config = Modules(1);
  config.faults.flood_bytes = settings.flood_bytes;
  ks::Simulator sim(config);
  kb::PinThisThread(cpus.client);
  const std::string frame = korvane::ADInFrame(1, 3);

  std::vector<double> raw_rate, raw_peak, c_rate, c_peak, ratio;
  std::uint64_t failures = 0;
  for (int r = 0; r < settings.reps; ++r) {
    {
      // The block closes this line before the C interface opens the same device.
      kb::RawLine raw(sim.device_path());
      // The peak is a high-water mark of the whole process, so without a reset before each client
      // it would carry over from the one before.
      kb::ResetPeakRss();
      Rate rate = Measure([&] { return raw.Exchange(frame, "OK", DeadlineMs); }, settings.seconds);
      raw_peak.push_back(static_cast<double>(kb::PeakRssKiB()));
      raw_rate.push_back(rate.per_s);
      failures += rate.failures;
    }
    OpenCPort(sim.device_path());
    kb::ResetPeakRss();
    Rate rate = Measure([] { return CADIn(1, 3); }, settings.seconds);
    c_peak.push_back(static_cast<double>(kb::PeakRssKiB()));
    c_rate.push_back(rate.per_s);
    // Divides by the floor's run of the same repetition, so a slow spell of the machine weighs on
    // both; the table shows the median of these ratios, not the ratio of the medians.
    ratio.push_back(rate.per_s / raw_rate.back());
    failures += rate.failures;
    ClosePort();
  }
  // Counts the noise alone, not the reply: 256 KiB is 0.25 MiB, so 8 exchanges/s print as 2 MiB/s.
  const double mib = static_cast<double>(settings.flood_bytes) / (1024.0 * 1024.0);
  std::printf("%-16s %10s %10s %12s %8s\n", "client", "exch/s", "MiB/s", "VmHWM KiB", "ratio");
  std::printf("%-16s %10.1f %10.1f %12.0f %8.2f\n", "write/poll/read", kb::Median(raw_rate), kb::Median(raw_rate) * mib,
              kb::Median(raw_peak), 1.0);
  std::printf("%-16s %10.1f %10.1f %12.0f %8.2f\n", "C interface", kb::Median(c_rate), kb::Median(c_rate) * mib,
              kb::Median(c_peak), kb::Median(ratio));
  if (failures != 0) std::printf("(%llu exchanges failed)\n", static_cast<unsigned long long>(failures));
}

}  // namespace

Outcomes RunFlood(const Settings& settings, const Cpus& cpus) {
  Flood(settings, cpus);
  // The printed table is the whole result; no outcome is handed back for the final report.
  return {};
}

}  // namespace korvane::bench
