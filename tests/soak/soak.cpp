// SPDX-License-Identifier: MIT
// korvane_soak: hours of mixed channel operations through libkorvane.so
// against the module simulator with faults switched on, from two host
// threads, unplugging and replugging the device now and then. Prints the
// calls, their statuses and the process's memory at intervals; fails when a
// reading was wrong or the resident memory grew after the warm-up.
//   korvane_soak [--seconds N] [--interval N] [--replug N] [--max-growth-kb N]
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "korvane.h"
#include "module_readings.h"
#include "operations.h"
#include "sim/simulator.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::sim::BusConfig;
using korvane::sim::Faults;
using korvane::sim::ModuleConfig;
using korvane::sim::Simulator;
using korvane::testing::AllOps;
using korvane::testing::Arguments;
using korvane::testing::CallC;
using korvane::testing::DefaultReadings;
using korvane::testing::Op;
using korvane::testing::Outcome;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  long seconds = 3600;
  long interval = 10;
  long replug = 60;
  long max_growth_kb = 1024;
};

// The modules: 1 clean, 2 one byte at a time, 3 zeros and garbage first,
// 4 "ER" one time in five, 5 a noise burst before each reply, 6 silent.
constexpr int Modules = 6;
constexpr std::int32_t Silent = 6;

BusConfig Bench() {
  BusConfig config;
  for (std::int32_t a = 1; a <= Modules; ++a) config.modules.push_back(ModuleConfig::Default(a));
  config.modules[1].faults = {.chunk_bytes = 1, .chunk_gap_ms = 1};
  config.modules[2].faults = {.stray_zero = true, .garbage = std::string("\xff\x7fzz\0", 5)};
  config.modules[3].faults = {.error_rate = 0.2};
  config.modules[4].faults = {.flood_bytes = 2000};
  config.modules[5].faults = {.silent = true};
  config.seed = 7;
  return config;
}

// Statuses 0 to -5, counted.
struct Counts {
  std::array<std::atomic<std::uint64_t>, 6> status{};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> other{0};
  void Add(std::int32_t s) {
    ++calls;
    if (s <= 0 && s >= -5) {
      ++status[static_cast<std::size_t>(-s)];
    } else {
      ++other;
    }
  }
};

// One call of a random operation on a random module; a successful reading
// must be the default module's.
void OneCall(std::mt19937& rng, Counts& counts) {
  std::int32_t module = 1 + static_cast<std::int32_t>(rng() % (Modules - 1));
  if (rng() % 400 == 0) module = Silent;  // 3 s each: rarely
  Arguments args{.address = module, .channel = static_cast<std::int32_t>(rng() % 8)};
  const Op op = AllOps[rng() % korvane::testing::OpCount];
  if (op == Op::DAOut) args.value = static_cast<float>(rng() % 5000);
  if (op == Op::DigOut) {
    args.channel = static_cast<std::int32_t>(rng() % 32);
    args.state = static_cast<std::int32_t>(rng() % 2);
  }
  const Outcome out = CallC(op, args);
  counts.Add(out.status);
  if (out.status == StatusOk && out.readings != DefaultReadings(op, args)) ++counts.wrong;
}

long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long* target = arg == "--seconds"         ? &options.seconds
                   : arg == "--interval"      ? &options.interval
                   : arg == "--replug"        ? &options.replug
                   : arg == "--max-growth-kb" ? &options.max_growth_kb
                                              : nullptr;
    if (target == nullptr || i + 1 >= argc) return false;
    *target = std::atol(argv[++i]);
  }
  return options.seconds > 0 && options.interval > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--interval N] [--replug N] [--max-growth-kb N]\n", argv[0]);
    return 2;
  }

  // KORVANE_COM9 names a link that follows the current simulator.
  char pattern[] = "/tmp/korvane-soak-XXXXXX";
  const fs::path dir = mkdtemp(pattern);
  const fs::path link = dir / "ttyKORVANE";
  auto point_at = [&](const std::string& device) {
    fs::create_symlink(device, dir / "next");
    fs::rename(dir / "next", link);
  };
  auto sim = std::make_unique<Simulator>(Bench());
  point_at(sim->device_path());
  setenv("KORVANE_COM9", link.c_str(), 1);
  if (InitPort(9, 115200) != 0) {
    std::fprintf(stderr, "cannot open %s\n", link.c_str());
    return 1;
  }

  Counts counts;
  std::atomic<bool> stop{false};
  std::thread hosts[2];
  for (unsigned t = 0; t < 2; ++t) {
    hosts[t] = std::thread([&, t] {
      std::mt19937 rng(12345u + t);
      while (!stop) {
        OneCall(rng, counts);
        // A host's polling loop pauses between calls; without it, two threads
        // that call back to back can keep a third (ClosePort) off the lock.
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  const auto start = SteadyClock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - start).count(); };
  long next_report = options.interval;
  long next_replug = options.replug > 0 ? options.replug : -1;
  long warm_rss = -1;
  int replugs = 0;
  std::printf("soak: %ld s, reports every %ld s, replug every %ld s\n", options.seconds, options.interval,
              options.replug);
  std::printf("%8s %10s %10s %8s %8s %8s %8s %6s %7s %10s %10s\n", "seconds", "calls", "ok", "bad", "er", "none",
              "closed", "wrong", "replugs", "VmRSS_kB", "VmHWM_kB");
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(200ms);
    const long now = elapsed();
    if (next_replug > 0 && now >= next_replug && now < options.seconds) {
      // Unplug: the line hangs up; the hosts' calls fail until it is back.
      const auto unplugged = SteadyClock::now();
      sim->Stop();
      std::this_thread::sleep_for(500ms);
      sim = std::make_unique<Simulator>(Bench());
      point_at(sim->device_path());
      ClosePort();
      const std::int32_t reopened = InitPort(9, 115200);
      ++replugs;
      std::printf("replug %d: InitPort %d, %.1f s after the unplug\n", replugs, reopened,
                  std::chrono::duration<double>(SteadyClock::now() - unplugged).count());
      next_replug += options.replug;
    }
    if (now >= next_report || now >= options.seconds) {
      const long rss = StatusKb("VmRSS");
      if (warm_rss < 0) warm_rss = rss;  // after the first interval: buffers and caches have settled
      std::printf("%8ld %10llu %10llu %8llu %8llu %8llu %8llu %6llu %7d %10ld %10ld\n", now,
                  static_cast<unsigned long long>(counts.calls.load()),
                  static_cast<unsigned long long>(counts.status[0].load()),
                  static_cast<unsigned long long>(counts.status[1].load()),
                  static_cast<unsigned long long>(counts.status[3].load()),
                  static_cast<unsigned long long>(counts.status[4].load()),
                  static_cast<unsigned long long>(counts.status[2].load()),
                  static_cast<unsigned long long>(counts.wrong.load()), replugs, rss, StatusKb("VmHWM"));
      std::fflush(stdout);
      next_report += options.interval;
    }
    if (now >= options.seconds) break;
  }
  stop = true;
  for (auto& host : hosts) host.join();
  ClosePort();
  sim.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const long final_rss = StatusKb("VmRSS");
  const long growth = final_rss - warm_rss;
  std::printf(
      "soak: %llu calls, %llu wrong readings, %llu other statuses, VmRSS %ld kB after warm-up, %ld kB at "
      "the end (%+ld kB), VmHWM %ld kB\n",
      static_cast<unsigned long long>(counts.calls.load()), static_cast<unsigned long long>(counts.wrong.load()),
      static_cast<unsigned long long>(counts.other.load() + counts.status[5].load()), warm_rss, final_rss, growth,
      StatusKb("VmHWM"));
  int result = 0;
  if (counts.wrong != 0 || counts.other != 0 || counts.status[5] != 0) {
    std::printf("soak: FAILED: wrong readings or statuses no call may return\n");
    result = 1;
  }
  if (growth > options.max_growth_kb) {
    std::printf("soak: FAILED: resident memory grew by %ld kB (limit %ld kB)\n", growth, options.max_growth_kb);
    result = 1;
  }
  if (result == 0) std::printf("soak: passed\n");
  return result;
}
