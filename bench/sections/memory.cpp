// SPDX-License-Identifier: MIT
// memory: peak memory and the heap as exchanges add up.
#include "section.h"

#include <algorithm>
#include <cstdio>

#include "exchange.h"
#include "measure.h"
#include "peer.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Peak memory across many exchanges; the growth from the first checkpoint to
// the last, in KiB.
double MemoryFlat(const Settings& settings, const Cpus& cpus) {
  Title("Peak memory as exchanges add up (ADIn through the C interface, 8 modules)");
  kb::PinThisThread(cpus.peer);
  ks::Simulator sim(Modules(8));
  kb::PinThisThread(cpus.client);
  OpenCPort(sim.device_path());
  std::int32_t next = 0;
  // Warms up before the baseline, so that memory taken by the first exchanges is not counted as
  // growth. The address runs from 1 to 8 and wraps: next at 7 gives 8, next at 8 gives 1.
  for (int i = 0; i < 1000; ++i) CADIn(next++ % 8 + 1, 3);
  // Must come after the warm-up and before hwm0 is read, or an earlier, higher peak would hide
  // later growth.
  kb::ResetPeakRss();
  std::printf("%-10s %12s %12s %14s\n", "exchanges", "VmHWM KiB", "VmRSS KiB", "heap in use B");
  const std::int64_t hwm0 = kb::PeakRssKiB();
  const std::int64_t heap0 = kb::HeapInUse();
  std::printf("%-10d %12lld %12lld %14lld\n", 0, static_cast<long long>(hwm0), static_cast<long long>(kb::RssKiB()),
              static_cast<long long>(heap0));
  std::uint64_t failures = 0;
  std::int64_t hwm = hwm0, heap = heap0;
  // Checkpoints grow tenfold and are cut to the total: with 25000 exchanges they fall at 1000,
  // 10000 and 25000. done carries on between them, so each row is cumulative and no exchange is
  // repeated.
  for (int done = 0, checkpoint = 1000; done < settings.memory_exchanges; checkpoint *= 10) {
    checkpoint = std::min(checkpoint, settings.memory_exchanges);
    for (; done < checkpoint; ++done) failures += CADIn(next++ % 8 + 1, 3) ? 0 : 1;
    hwm = kb::PeakRssKiB();
    heap = kb::HeapInUse();
    std::printf("%-10d %12lld %12lld %14lld\n", done, static_cast<long long>(hwm), static_cast<long long>(kb::RssKiB()),
                static_cast<long long>(heap));
  }
  ClosePort();
  if (failures != 0) std::printf("(%llu exchanges failed)\n", static_cast<unsigned long long>(failures));
  std::printf("growth: VmHWM %+lld KiB, heap %+lld B\n", static_cast<long long>(hwm - hwm0),
              static_cast<long long>(heap - heap0));
  return static_cast<double>(hwm - hwm0);
}

}  // namespace

Outcomes RunMemory(const Settings& settings, const Cpus& cpus) {
  const double growth_kib = MemoryFlat(settings, cpus);
  // Nothing is allowed for noise: a peak just 1 KiB above the baseline misses the target.
  return {Reached(growth_kib <= 0.0, "%+.0f KiB over %d exchanges", growth_kib, settings.memory_exchanges)};
}

}  // namespace korvane::bench
