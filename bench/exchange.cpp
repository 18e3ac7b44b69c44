// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <stdlib.h>

#include <cstdio>

#include "korvane/korvane.h"
#include "korvane/operations.h"
#include "korvane/transaction.h"
#include "measure.h"
#include "peer.h"

namespace korvane::bench {

namespace ks = korvane::sim;
namespace kb = korvane::bench;

using korvane::ETX;
using korvane::STX;

// Builds the reply by hand as STX, the data, ETX and the fixed letters OK, so "0512" becomes eight
// bytes: one, four, one and two.
std::string DataReply(std::string_view data) {
  std::string reply(1, STX);
  reply += data;
  reply += ETX;
  reply += "OK";
  return reply;
}

// An L anywhere in the frame selects the eight-channel answer, 32 digits that repeat 0512 eight
// times; every other frame gets a single 0512.
std::string AnalogReply(const std::string& frame) {
  if (frame.find('L') != std::string::npos) return DataReply("05120512051205120512051205120512");
  return DataReply("0512");
}

// One per row of the core's table, on module 1: channel 3 (DigOut: output 7
// set to 1; DAOut: 47).
std::vector<Operation> Operations() {
  std::vector<Operation> ops;
  // The name pointer and the lambda's row reference keep pointing into the core's table, while
  // args is copied, so the table's rows must outlive the returned operations.
  for (const korvane::Operation& row : korvane::Operations()) {
    const korvane::OpArguments args{1, row.op == korvane::Op::DigOut ? 7 : 3, 47.0f, 1};
    ops.push_back({row.name.data(), row.frame(args), std::string(row.stop_marker),
                   [&row, args](korvane::Port& p) { return korvane::Perform(p, row, args).status; }});
  }
  return ops;
}

ks::BusConfig Modules(int count) {
  ks::BusConfig config;
  for (int a = 1; a <= count; ++a) config.modules.push_back(ks::ModuleConfig::Default(a));
  return config;
}

// The last setenv argument overwrites an earlier device, and it has to be set before InitPort
// runs. A failure ends the whole process with status 2, so callers get no result to check.
void OpenCPort(const std::string& device) {
  setenv("KORVANE_COM1", device.c_str(), 1);
  if (::InitPort(1, 115200) != 0) {
    std::fprintf(stderr, "korvane-bench: InitPort cannot open %s\n", device.c_str());
    std::exit(2);
  }
}

bool CADIn(std::int32_t address, std::int32_t channel) {
  float value = 0;
  return ::ADIn(&address, channel, &value) == StatusOk;
}

// The 20 warm-up calls run before the clocks are read and their results are dropped, so a failure
// among them is not counted in rate.failures.
Rate Measure(const std::function<bool()>& one, double seconds) {
  for (int i = 0; i < 20; ++i) one();
  Rate rate;
  std::uint64_t n = 0;
  const std::int64_t budget = static_cast<std::int64_t>(seconds * 1e9);
  const std::int64_t t0 = kb::MonotonicNs(), c0 = kb::ThreadCpuNs(), p0 = kb::ProcessCpuNs();
  std::int64_t t1 = t0;
  // The body runs before the budget is tested, so even a budget of zero gives one exchange and
  // count is never zero in the divisions below. The last exchange may overrun the budget; the rate
  // therefore divides by the time really taken, so 1000 exchanges in 0.5 s give 2000 per second.
  do {
    if (!one()) ++rate.failures;
    ++n;
    t1 = kb::MonotonicNs();
  } while (t1 - t0 < budget);
  const double count = static_cast<double>(n);
  rate.per_s = count / (static_cast<double>(t1 - t0) / 1e9);
  rate.client_cpu_us = static_cast<double>(kb::ThreadCpuNs() - c0) / 1e3 / count;
  rate.process_cpu_us = static_cast<double>(kb::ProcessCpuNs() - p0) / 1e3 / count;
  return rate;
}

double Scenario::Median(double Rate::*field) const {
  std::vector<double> v;
  for (const Rate& r : runs) v.push_back(r.*field);
  return kb::Median(v);
}

// Pairs runs by index and stops at the shorter list, then takes the median of the ratios. Runs of
// 90 and 190 against floor runs of 100 and 200 give 0.90 and 0.95, so 0.925.
double Scenario::MedianRatio(const Scenario& floor_scenario) const {
  std::vector<double> v;
  for (std::size_t r = 0; r < runs.size() && r < floor_scenario.runs.size(); ++r) {
    v.push_back(runs[r].per_s / floor_scenario.runs[r].per_s);
  }
  return kb::Median(v);
}

std::uint64_t Scenario::Failures() const {
  std::uint64_t f = 0;
  for (const Rate& r : runs) f += r.failures;
  return f;
}

void RunInterleaved(std::vector<Scenario>& scenarios, int reps, double seconds) {
  // Repetitions form the outer loop, so runs[r] of every scenario comes from the same round, which
  // MedianRatio relies on. Each measurement gets its own open and close, and results are appended
  // to whatever runs already holds.
  for (int r = 0; r < reps; ++r) {
    for (Scenario& s : scenarios) {
      s.open();
      s.runs.push_back(Measure(s.one, seconds));
      s.close();
    }
  }
}

}  // namespace korvane::bench
