// SPDX-License-Identifier: MIT
#include "measure.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace korvane::bench {

namespace {

std::int64_t ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  // The seconds are widened before multiplying, as 3 s in nanoseconds already exceeds 32 bits
  // signed.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t StatusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the key directly, so a key does not match a longer name that begins
    // with it. stoll then skips the blanks and stops before the unit; a key that is not found
    // gives -1.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return -1;
}

}  // namespace

std::int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }
std::int64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

std::int64_t ThreadSleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

std::int64_t PeakRssKiB() { return StatusKiB("VmHWM"); }
std::int64_t RssKiB() { return StatusKiB("VmRSS"); }

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // The write is buffered, so a refusal by the kernel shows in the stream's state only after the
  // flush.
  clear.flush();
  return static_cast<bool>(clear);
}

// mallinfo2 reports size_t fields, where the older mallinfo has int fields that wrap on large
// heaps.
std::int64_t HeapInUse() { return static_cast<std::int64_t>(mallinfo2().uordblks); }

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// Sorts its own copy, so the caller's order is kept. Exactly 0.5 over an even count averages the
// middle pair: 1, 2, 3, 10 give 2.5. Otherwise the rank is rounded up: 0.95 of ten values is 9.5,
// so the tenth. The clamp turns rank 0, from p = 0, into the smallest value, and an empty input
// gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  if (p == 0.5 && values.size() % 2 == 0) {
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2.0;
  }
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string MachineLine() {
  std::string model = "unknown CPU";
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // The file repeats the model for each processor, so the first match is enough; without one the
  // text stays "unknown CPU".
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) model = line.substr(line.find_first_not_of(" \t", colon + 1));
      break;
    }
  }
  utsname names{};
  uname(&names);
  std::ostringstream out;
  out << sysconf(_SC_NPROCESSORS_ONLN) << " processors, " << model << ", Linux " << names.release;
  return out.str();
}

}  // namespace korvane::bench
