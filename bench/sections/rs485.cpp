// SPDX-License-Identifier: MIT
// rs485: what RS-485 direction control from here (`rts`) costs an exchange
// against `off`, on a pseudo-terminal answered at once, and how soon RTS is
// back after the drain. A pseudo-terminal has no RTS line: the calls that
// switch it are made (and paid for) all the same, their refusal ignored.
#include <asm/ioctls.h>
#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "korvane/lines/open_line.h"
#include "measure.h"
#include "peer.h"
#include "section.h"

namespace korvane::bench {

namespace kb = korvane::bench;

namespace {

// The most drain-to-RTS gaps kept: the median needs no more.
constexpr std::size_t MaxGaps = 100'000;

// When the latest drain ended, and each gap from there to RTS back, in ns,
// into the gaps of the scenario that runs.
std::int64_t drained_ns = 0;
std::vector<std::int64_t>* gaps_ns = nullptr;

int ModemIoctl(int fd, unsigned long request, void* argument) {
  const bool modem = request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC;
  const int result = serial::OsCalls().ioctl(fd, request, argument);
  if (!modem) return result;
  if (request != TIOCMGET && drained_ns != 0 && gaps_ns != nullptr && gaps_ns->size() < MaxGaps) {
    gaps_ns->push_back(kb::MonotonicNs() - drained_ns);
    drained_ns = 0;
  }
  return 0;  // the line is switched as on a UART
}

int TimedDrain(int fd) {
  const int result = serial::OsCalls().drain(fd);
  drained_ns = kb::MonotonicNs();
  return result;
}

const serial::SystemCalls& PtyWithRts() {
  static const serial::SystemCalls calls{
      ModemIoctl, serial::OsCalls().write,   serial::OsCalls().read, serial::OsCalls().wait,
      TimedDrain, serial::OsCalls().pause_us};
  return calls;
}

double Median(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return static_cast<double>(values[values.size() / 2]);
}

}  // namespace

Outcomes RunRs485(const Settings& settings, const Cpus& cpus) {
  Title("RS-485 direction control: an ADIn exchange with rts against off on a pseudo-terminal (median of " +
        std::to_string(settings.reps) + " x " + std::to_string(settings.seconds).substr(0, 4) + " s)");
  kb::PinThisThread(cpus.peer);
  kb::Peer peer(AnalogReply, {}, cpus.peer);
  kb::PinThisThread(cpus.client);
  const std::string device = peer.device_path();
  const Operation adin = Operations()[0];

  std::optional<korvane::Port> port;
  const struct {
    const char* name;
    serial::Rs485 rs485;
  } modes[] = {{"off", {}},
               {"rts", {serial::Rs485Mode::Rts, serial::RtsLevel::High, 0, 0}},
               {"rts 100/100 us", {serial::Rs485Mode::Rts, serial::RtsLevel::High, 100, 100}}};
  std::vector<Scenario> scenarios;
  std::vector<std::vector<std::int64_t>> gaps(std::size(modes));
  for (std::size_t i = 0; i < std::size(modes); ++i) {
    const serial::Rs485 rs485 = modes[i].rs485;
    std::vector<std::int64_t>* own = &gaps[i];
    own->reserve(MaxGaps);
    auto open = [&port, device, rs485, own] {
      gaps_ns = own;
      port.emplace([device, rs485](std::int32_t, std::int32_t baud, std::string* why) {
        return korvane::OpenSerialLine(device, baud, rs485, PtyWithRts(), why);
      });
      port->InitPort(1, 115200);
    };
    auto close = [&port] { port.reset(); };
    auto one = [&port, &adin] { return adin.core(*port) == StatusOk; };
    scenarios.push_back({"bench peer", adin.name, modes[i].name, open, close, one, 0, {}});
  }
  RunInterleaved(scenarios, settings.reps, settings.seconds);
  gaps_ns = nullptr;

  std::printf("%-16s %10s %9s %10s %10s %8s %12s\n", "direction", "exch/s", "us/exch", "client CPU", "added", "ratio",
              "drain to");
  std::printf("%-16s %10s %9s %10s %10s %8s %12s\n", "", "", "", "us/exch", "us/exch", "to off", "RTS back us");
  const double off_us = 1e6 / scenarios[0].Median(&Rate::per_s);
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const Scenario& s = scenarios[i];
    const double us = 1e6 / s.Median(&Rate::per_s);
    std::printf("%-16s %10.0f %9.1f %10.1f %10.1f %8.2f", s.client.c_str(), s.Median(&Rate::per_s), us,
                s.Median(&Rate::client_cpu_us), us - off_us, s.MedianRatio(scenarios[0]));
    if (gaps[i].empty()) {
      std::printf(" %12s", "-");
    } else {
      std::printf(" %12.1f", Median(gaps[i]) / 1e3);
    }
    if (s.Failures() != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(s.Failures()));
    std::printf("\n");
  }
  return {};
}

}  // namespace korvane::bench
