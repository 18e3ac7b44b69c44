// SPDX-License-Identifier: MIT
// gateway: korvane serve's readings at a subscriber through mosquitto against
// ADIn on the same line, and its fairness beside a silent module.
#include "section.h"

#include <mosquitto.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange.h"
#include "gateway.h"
#include "korvane/korvane.hpp"
#include "measure.h"
#include "peer.h"
#include "sim/simulator.h"

namespace korvane::bench {

namespace kb = korvane::bench;
namespace ks = korvane::sim;

namespace {

// Modules whose analog input 0 climbs one count per reply (kb::TickClock).
ks::BusConfig RampModules(int count, ks::LineTiming line) {
  ks::BusConfig config = Modules(count);
  for (ks::ModuleConfig& module : config.modules) {
    module.analog_inputs[0] = ks::Signal::Ramp(0, kb::TickClock::Period, kb::TickClock::Period);
  }
  config.line = line;
  return config;
}

constexpr int GatewayModules = 8;
constexpr int GatewayBaud = 115200;

// korvane serve on one line, every module read as often as the line allows.
std::string GatewayConfig(int broker_port, const std::string& device) {
  std::string config = "[broker]\nport = " + std::to_string(broker_port) +
                       "\nprefix = \"bench\"\nclient_id = \"korvane-bench\"\n\n[[line]]\nname = \"line\"\ndevice = \"" +
                       device + "\"\nbaud = " + std::to_string(GatewayBaud) + "\ntimeout = 500\n";
  for (int a = 1; a <= GatewayModules; ++a) {
    config += "\n[[line.module]]\naddress = " + std::to_string(a) + "\nread = [\"ain 0 every 0ms\"]\n";
  }
  return config;
}

struct GatewayRuns {
  std::vector<double> library_rate, library_us;     // ADIn exchanges/s; tick to the call's return
  std::vector<double> library_cpu_us, line_cpu_us;  // CPU of the polling thread per exchange
  std::vector<double> exchanges, readings, ratio, latency_us;
  std::uint64_t failures = 0;
};

// One line (the simulator, 8 modules, `line` timing): ADIn round the modules
// through the C++ core, then korvane serve on the same line, alternately.
// Nothing is pinned: the gateway's two threads, the broker and the
// subscriber go where the scheduler puts them, and so do the library's
// client and the simulator, so that neither side gets processors to itself.
GatewayRuns GatewayOnLine(const Settings& settings, ks::LineTiming line, const kb::Broker& broker,
                          const std::string& dir) {
  GatewayRuns runs;
  kb::TickClock clock;
  ks::SimulatorOptions options;
  options.clock = &clock;
  ks::Simulator sim(RampModules(GatewayModules, line), options);
  kb::Subscriber subscriber(broker.port(), "bench/line/+/ain/0", clock);
  if (!subscriber.WaitReady(5000)) {
    std::printf("the subscriber cannot subscribe on the broker at 127.0.0.1:%d\n", broker.port());
    return runs;
  }
  auto library = [&] {
    korvane::Port port(korvane::Port::FixedLineOpener(sim.device_path()));
    port.InitPort(1, GatewayBaud);
    std::int32_t next = 0;
    const Rate rate = Measure([&] { return korvane::ADIn(port, next++ % GatewayModules + 1, 0).status == StatusOk; },
                              settings.gateway_seconds);
    runs.library_rate.push_back(rate.per_s);
    runs.library_cpu_us.push_back(rate.client_cpu_us);
    runs.failures += rate.failures;
    for (int i = 0; i < 200; ++i) {
      const auto reading = korvane::ADIn(port, next++ % GatewayModules + 1, 0);
      const std::int64_t returned = kb::MonotonicNs();
      const std::int64_t sampled = clock.SampledNs(static_cast<std::int32_t>(reading.value));
      if (reading.status == StatusOk && sampled > 0)
        runs.library_us.push_back(static_cast<double>(returned - sampled) / 1e3);
    }
  };
  const std::string config = GatewayConfig(broker.port(), sim.device_path());
  const char* tool = std::getenv("KORVANE_BENCH_TOOL");  // another build's korvane, to compare
  auto gateway = [&] {
    auto process = kb::StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir, config);
    const std::uint64_t before = subscriber.received();
    for (int waited = 0; subscriber.received() < before + 100 && waited < 5000; waited += 10) usleep(10'000);
    if (subscriber.received() < before + 100) {
      std::printf("korvane serve published nothing within 5 s:\n%s\n", process->Output().c_str());
      return false;
    }
    usleep(200'000);  // past the first round of every topic
    const std::uint64_t frames = sim.frames_received();
    const std::int64_t cpu = kb::ChildThreadCpuNs(process->pid(), "line:line");
    subscriber.Start();
    usleep(static_cast<useconds_t>(settings.gateway_seconds * 1e6));
    kb::Subscriber::Window window = subscriber.Stop();
    const double exchanged = static_cast<double>(sim.frames_received() - frames);
    if (cpu >= 0) {
      runs.line_cpu_us.push_back(static_cast<double>(kb::ChildThreadCpuNs(process->pid(), "line:line") - cpu) / 1e3 /
                                 exchanged);
    }
    runs.exchanges.push_back(exchanged / window.seconds);
    runs.readings.push_back(static_cast<double>(window.readings) / window.seconds);
    runs.latency_us.insert(runs.latency_us.end(), window.latency_us.begin(), window.latency_us.end());
    if (process->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
      std::printf("korvane serve did not stop cleanly:\n%s\n", process->Output().c_str());
    }
    return true;
  };
  // Library, gateway, library, ...: each gateway run is compared with the
  // mean of the library's runs just before and just after it, so that a
  // machine that speeds up or slows down hits both sides alike.
  library();
  for (int r = 0; r < settings.gateway_reps; ++r) {
    if (!gateway()) break;
    library();
    const double around = (runs.library_rate[r] + runs.library_rate[r + 1]) / 2;
    runs.ratio.push_back(runs.readings.back() / around);
  }
  return runs;
}

// Readings per second that korvane serve gets to a subscriber through a real
// broker, against ADIn exchanges per second on the same line; the ratio on
// the unpaced line, or -1 when mosquitto is not there.
double GatewayLine(const Settings& settings, const Cpus& cpus) {
  Title("Gateway: korvane serve, one line of " + std::to_string(GatewayModules) +
        " simulated modules, each 'ain 0 every 0ms' (a new value every poll); readings at a subscriber through "
        "mosquitto against ADIn on the same line (median of " +
        std::to_string(settings.gateway_reps) + " x " + std::to_string(settings.gateway_seconds).substr(0, 4) + " s)");
  char pattern[] = "/tmp/korvane-bench-gateway-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  const std::string dir = pattern;
  mosquitto_lib_init();
  double ratio = -1;
  kb::UnpinThisThread();
  {
    kb::Broker broker(dir);
    if (!broker.up()) {
      std::printf("mosquitto: not installed or not starting (Debian package mosquitto), section left out\n%s",
                  broker.Output().c_str());
    } else {
      std::printf("%-28s %-15s %8s %10s %6s %9s %9s %9s\n", "line", "client", "exch/s", "readings/s", "ratio", "CPU us",
                  "median us", "p99 us");
      struct LineCase {
        const char* name;
        ks::LineTiming timing;
      };
      for (const LineCase& line :
           {LineCase{"pty, replies at once", {0, 0}}, LineCase{"115200 baud, 1 ms turnaround", {115200, 1}}}) {
        const GatewayRuns runs = GatewayOnLine(settings, line.timing, broker, dir);
        if (runs.ratio.empty()) continue;
        std::printf("%-28s %-15s %8.0f %10s %6s %9.1f %9.1f %9.1f", line.name, "ADIn, C++ core",
                    kb::Median(runs.library_rate), "-", "1.00", kb::Median(runs.library_cpu_us),
                    kb::Median(runs.library_us), kb::Percentile(runs.library_us, 0.99));
        if (runs.failures != 0) std::printf("  (%llu failed)", static_cast<unsigned long long>(runs.failures));
        char line_cpu[16] = "-";  // another build's korvane may not name its threads
        if (!runs.line_cpu_us.empty()) std::snprintf(line_cpu, sizeof line_cpu, "%.1f", kb::Median(runs.line_cpu_us));
        std::printf("\n%-28s %-15s %8.0f %10.0f %6.2f %9s %9.1f %9.1f\n", "", "korvane serve",
                    kb::Median(runs.exchanges), kb::Median(runs.readings), kb::Median(runs.ratio), line_cpu,
                    kb::Median(runs.latency_us), kb::Percentile(runs.latency_us, 0.99));
        std::printf("%-28s %-15s ratio of each run: %.2f to %.2f\n", "", "",
                    *std::min_element(runs.ratio.begin(), runs.ratio.end()),
                    *std::max_element(runs.ratio.begin(), runs.ratio.end()));
        if (line.timing.baud == 0) ratio = kb::Median(runs.ratio);
      }
      std::printf(
          "CPU us: of the polling thread, per exchange (the library's caller; the gateway's line thread)\n"
          "median, p99 us: from the simulator's sample for a reply (at once before it writes it; on the paced line\n"
          "the turnaround and the reply's wire time follow) to ADIn's return, or to the subscriber's receipt\n");
    }
  }
  kb::PinThisThread(cpus.client);
  mosquitto_lib_cleanup();
  std::system(("rm -rf " + dir).c_str());
  return ratio;
}

// The share of its reads that module 1 ('ain 0 every 100ms') gets while its
// neighbour on the line (module 2, 'ain 0-3 every 100ms') never answers, at
// 9600 baud with the default timeout (500 ms); -1 without mosquitto.
double GatewayFairness(const Settings& settings, const Cpus& cpus) {
  Title(
      "Gateway fairness: module 1 'ain 0 every 100ms' beside a silent module 2 'ain 0-3 every 100ms', 9600 baud, "
      "timeout 500 ms, " +
      std::to_string(static_cast<int>(settings.fairness_seconds)) + " s");
  char pattern[] = "/tmp/korvane-bench-fairness-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return -1;
  const std::string dir = pattern;
  double share = -1;
  kb::UnpinThisThread();
  {
    kb::Broker broker(dir);
    ks::BusConfig modules = Modules(2);
    modules.modules[1].faults.silent = true;
    modules.line = {9600, 0};
    ks::Simulator sim(modules);
    const std::string config = "[broker]\nport = " + std::to_string(broker.port()) +
                               "\nprefix = \"bench\"\nclient_id = \"korvane-bench-fairness\"\n\n[[line]]\nname = "
                               "\"line\"\ndevice = \"" +
                               sim.device_path() +
                               "\"\nbaud = 9600\n\n[[line.module]]\naddress = 1\nread = [\"ain 0 every 100ms\"]\n\n"
                               "[[line.module]]\naddress = 2\nread = [\"ain 0-3 every 100ms\"]\n";
    const char* tool = std::getenv("KORVANE_BENCH_TOOL");
    if (!broker.up()) {
      std::printf("mosquitto: not installed or not starting (Debian package mosquitto), section left out\n");
    } else {
      auto process = kb::StartGateway(tool != nullptr ? tool : KORVANE_TOOL_PATH, dir, config);
      for (int waited = 0; sim.frames(1) == 0 && waited < 5000; waited += 10) usleep(10'000);
      const std::uint64_t first = sim.frames(1), probes = sim.frames(2);
      const std::int64_t start = kb::MonotonicNs();
      usleep(static_cast<useconds_t>(settings.fairness_seconds * 1e6));
      const double seconds = static_cast<double>(kb::MonotonicNs() - start) / 1e9;
      const double reads = static_cast<double>(sim.frames(1) - first), asked = seconds * 10;
      share = reads / asked;
      std::printf("module 1: %.0f reads in %.1f s, %.0f asked: %.3f; module 2: %llu frames (probes)\n", reads, seconds,
                  asked, share, static_cast<unsigned long long>(sim.frames(2) - probes));
      if (process->Stop(SIGTERM, std::chrono::seconds(3)) != 0) {
        std::printf("korvane serve did not stop cleanly:\n%s\n", process->Output().c_str());
      }
    }
  }
  kb::PinThisThread(cpus.client);
  std::system(("rm -rf " + dir).c_str());
  return share;
}

}  // namespace

// The gateway's throughput and latency, then its fairness beside a silent
// module: two tables, one section.
Outcomes RunGateway(const Settings& settings, const Cpus& cpus) {
  Outcomes outcomes;
  const double ratio = GatewayLine(settings, cpus);  // -1: no mosquitto
  if (ratio >= 0) {
    outcomes.push_back(Reached(ratio >= 0.95, "%.2f of ADIn's exchanges/s", ratio));
  } else {
    outcomes.push_back(std::nullopt);
  }
  const double share = GatewayFairness(settings, cpus);
  if (share >= 0) outcomes.push_back(Reached(share >= 0.9, "%.2f of its reads", share));
  return outcomes;
}

}  // namespace korvane::bench
