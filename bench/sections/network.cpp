// SPDX-License-Identifier: MIT
// network: ADIn over tcp:// to an in-process TCP peer and through ser2net,
// each against its floor, and pyserial's socket:// client beside them.
#include "section.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exchange.h"
#include "loopback.h"
#include "measure.h"
#include "net_peer.h"
#include "peer.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// ADIn over tcp:// to a TCP peer in this process, against the floor of write,
// poll and read on a socket to the same peer; then the same through ser2net
// in raw mode in front of the simulator, next to pyserial's socket:// client.
double NetworkLines(const Settings& settings, const Cpus& cpus) {
  Title("Network lines: ADIn exchanges per second over tcp:// (median of " + std::to_string(settings.reps) + " x " +
        std::to_string(settings.seconds).substr(0, 4) + " s)");
  kb::PinThisThread(cpus.peer);
  // The module peer: the loopback server answering every frame at once, on a
  // thread pinned to the peers' processor.
  testing::LoopbackServer peer(
      [cpus, answer = testing::AnswerFrames(AnalogReply)](int connection, const std::atomic<bool>& over) {
    kb::PinThisThread(cpus.peer);
    answer(connection, over);
  });
  ks::BusConfig config;
  config.modules.push_back(ks::ModuleConfig::Default(1));
  ks::Simulator sim(config);
  kb::Ser2net ser2net(sim.device_path());
  kb::PinThisThread(cpus.client);

  const Operation adin = Operations()[0];
  std::optional<kb::RawSocket> raw;
  std::optional<korvane::Port> port;
  std::vector<Scenario> scenarios;
  auto add = [&](const std::string& peer_name, std::uint16_t number) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(number);
    const std::size_t floor = scenarios.size();
    scenarios.push_back({peer_name,
                         "ADIn",
                         "write/poll/read",
                         [&raw, number] { raw.emplace(number); },
                         [&raw] { raw.reset(); },
                         [&raw, &adin] { return raw->Exchange(adin.frame, adin.stop_marker, DeadlineMs); },
                         floor,
                         {}});
    scenarios.push_back({peer_name,
                         "ADIn",
                         "C interface",
                         [url] { OpenCPort(url); },
                         [] { ClosePort(); },
                         [] { return CADIn(1, 3); },
                         floor,
                         {}});
    scenarios.push_back({peer_name,
                         "ADIn",
                         "C++ core",
                         [&port, url] {
      port.emplace(korvane::Port::FixedLineOpener(url));
      port->InitPort(1, 115200);
                         },
                         [&port] {
      port.reset();
    },
                        [&port, &adin] { return adin.core(*port) == StatusOk; }, floor, {}});
  };
  add("TCP peer", peer.port());
  if (ser2net.port() != 0) add("ser2net", ser2net.port());
  // ser2net needs a moment to let go of the device between clients.
  for (int r = 0; r < settings.reps; ++r) {
    for (Scenario& s : scenarios) {
      s.open();
      s.runs.push_back(Measure(s.one, settings.seconds));
      s.close();
      if (s.peer == "ser2net") usleep(100'000);
    }
  }
  std::printf("%-9s %-9s %-16s %10s %9s %10s %8s\n", "peer", "operation", "client", "exch/s", "us/exch", "client CPU",
              "ratio");
  double ratio_worst = 1e9;
  for (const Scenario& s : scenarios) {
    const double rate = s.Median(&Rate::per_s);
    const double ratio = s.MedianRatio(scenarios[s.floor]);
    std::printf("%-9s %-9s %-16s %10.0f %9.1f %10.1f %8.2f", s.peer.c_str(), s.operation.c_str(), s.client.c_str(),
                rate, 1e6 / rate, s.Median(&Rate::client_cpu_us), ratio);
    if (s.Failures() != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(s.Failures()));
    std::printf("\n");
    if (s.peer == "TCP peer" && s.client == "C interface") ratio_worst = std::min(ratio_worst, ratio);
  }
  if (ser2net.port() == 0) {
    std::printf("ser2net: not installed (Debian package ser2net), its rows left out\n");
  } else {
    std::vector<double> rates;
    for (int r = 0; r < settings.reps; ++r) {
      usleep(100'000);
      rates.push_back(kb::PyserialRate(ser2net.port(), adin.frame, settings.seconds));
    }
    const double rate = kb::Median(rates);
    if (rate > 0) {
      std::printf("%-9s %-9s %-16s %10.0f %9.1f\n", "ser2net", "ADIn", "pyserial socket", rate, 1e6 / rate);
    } else {
      std::printf("pyserial: not installed (Debian package python3-serial), its row left out\n");
    }
  }
  return ratio_worst;
}

}  // namespace

Outcomes RunNetwork(const Settings& settings, const Cpus& cpus) {
  const double ratio = NetworkLines(settings, cpus);
  return {Reached(ratio >= 0.95, "%.2f of the floor", ratio)};
}

}  // namespace korvane::bench
