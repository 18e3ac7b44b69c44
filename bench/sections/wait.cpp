// SPDX-License-Identifier: MIT
// wait: what a silent module costs while ADIn waits out the whole deadline.
#include "section.h"

#include <cstdio>
#include <vector>

#include "exchange.h"
#include "korvane/korvane.h"
#include "measure.h"
#include "peer.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Takes the time, CPU and sleeps of each wait as differences around a single ADIn call. Returns
// the median share of one core, from 0 to 1.
double SilentWait(const Settings& settings, const Cpus& cpus) {
  Title("A silent module: ADIn through the C interface waits out the whole deadline");
  kb::Peer peer([](const std::string&) { return std::string(); }, {}, cpus.peer);
  OpenCPort(peer.device_path());
  std::vector<double> wall_s, cpu_ms, share, sleeps;
  std::int32_t status = 0;
  for (int i = 0; i < settings.waits; ++i) {
    const std::int64_t t0 = kb::MonotonicNs(), c0 = kb::ThreadCpuNs(), s0 = kb::ThreadSleeps();
    std::int32_t address = 1;
    float value = 0;
    // Called directly to keep the status code; each wait overwrites it, so the table shows the
    // last one.
    status = ::ADIn(&address, 3, &value);
    const double wall = static_cast<double>(kb::MonotonicNs() - t0) / 1e9;
    const double cpu = static_cast<double>(kb::ThreadCpuNs() - c0) / 1e9;
    wall_s.push_back(wall);
    cpu_ms.push_back(cpu * 1e3);
    // The share is worked out for each wait and the median taken afterwards: 0.0005 s of CPU in a
    // 0.5 s wait is 0.001.
    share.push_back(cpu / wall);
    sleeps.push_back(static_cast<double>(kb::ThreadSleeps() - s0));
  }
  ClosePort();
  std::printf("%-8s %-8s %12s %12s %14s %10s\n", "status", "waits", "wall s", "CPU ms", "CPU s per s", "sleeps");
  std::printf("%-8d %-8d %12.3f %12.3f %14.6f %10.0f\n", status, settings.waits, kb::Median(wall_s), kb::Median(cpu_ms),
              kb::Median(share), kb::Median(sleeps));
  return kb::Median(share);
}

}  // namespace

Outcomes RunWait(const Settings& settings, const Cpus& cpus) {
  const double wait_share = SilentWait(settings, cpus);
  // The bound is a fraction while the text is in percent: a share of 0.001 passes and prints as
  // 0.1000%.
  return {Reached(wait_share < 0.01, "%.4f%% of one core", wait_share * 100.0)};
}

}  // namespace korvane::bench
