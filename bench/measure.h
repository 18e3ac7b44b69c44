// SPDX-License-Identifier: MIT
// What the benchmarks read off the process: CPU clocks, wake-ups, peak
// memory, and the statistics they quote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::bench {

// CPU time of the calling thread, and of the whole process, in nanoseconds.
std::int64_t ThreadCpuNs();
std::int64_t ProcessCpuNs();
// Voluntary context switches of the calling thread: how often it slept.
std::int64_t ThreadSleeps();

// From /proc/self/status, in KiB: peak and current resident memory.
std::int64_t PeakRssKiB();
std::int64_t RssKiB();
// Brings the peak back to the current resident size (clear_refs 5), so that
// the next PeakRssKiB() tells the peak of what ran in between. False when the
// kernel does not allow it.
bool ResetPeakRss();
// Bytes the allocator has handed out and not yet had back.
std::int64_t HeapInUse();

double Median(std::vector<double> values);
// p in [0, 1], nearest rank.
double Percentile(std::vector<double> values, double p);

// The machine: processors, CPU model, kernel.
std::string MachineLine();

}  // namespace korvane::bench
