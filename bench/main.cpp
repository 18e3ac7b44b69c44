// SPDX-License-Identifier: MIT
// korvane-bench: exchange latency and CPU of the library, each figure next to
// the floor that the pseudo-terminal itself sets (write, poll and read alone,
// against the same peer, in the same run); and korvane serve's readings
// through a real broker next to the library's exchanges on the same line.
//
//   korvane-bench            the full run (about two minutes)
//   korvane-bench --quick    fewer and shorter repetitions: a smoke run
//   korvane-bench --only a,b just the sections named (the usage line lists them)
//
// Scenarios run interleaved, repetition by repetition, and the tables quote
// medians, so that drift of the machine hits every scenario alike.
#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "peer.h"
#include "section.h"

namespace korvane::bench {

// The sections in the order they run: --only, the usage line and the
// targets report all read this table.
const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = {
      {"instant", RunInstant, {"ADIn through the C interface >= 0.96 of the floor's exchanges/s"}},
      {"paced", RunPaced, {"added latency on a paced line < 0.1 ms"}},
      {"wait", RunWait, {"a 3 s silent wait < 1% of one core"}},
      {"scale", RunScale, {}},
      {"memory", RunMemory, {"peak memory flat as exchanges add up"}},
      {"flood", RunFlood, {}},
      {"rs485", RunRs485, {}},
      {"network", RunNetwork, {"ADIn over tcp:// (C interface) >= 0.95 of the floor's exchanges/s"}},
      {"gateway",
       RunGateway,
       {"korvane serve: readings/s at a subscriber >= 0.95 of ADIn's",
        "korvane serve: a module beside a silent one >= 0.9 of its reads"}},
      {"modbus",
       RunModbus,
       {"korvane serve: Modbus cached reads/s >= 0.9 of libmodbus's",
        "korvane serve: line polls/s with 16 Modbus clients >= 0.95"}},
      {"web",
       RunWeb,
       {"korvane serve: line polls/s with 50 pages and /metrics 10/s >= 0.95 of none",
        "korvane serve: the page's update lag p95 < 1 s"}},
  };
  return sections;
}

Settings Settings::Quick() {
  Settings settings;
  settings.reps = 3;
  settings.seconds = 0.05;
  settings.paced_blocks = 1;
  settings.paced_exchanges = 5;
  settings.waits = 1;
  settings.memory_exchanges = 10'000;
  settings.gateway_reps = 2;
  settings.gateway_seconds = 0.3;
  settings.fairness_seconds = 5;
  settings.modbus_reps = 1;
  return settings;
}

// Takes the first two processors that the process is allowed to use, so a mask of 2, 5 and 7 gives
// client 2 and peer 5. A failed query or a single processor leaves both at -1.
Cpus PickCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE && usable.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  }
  if (usable.size() < 2) return {};
  return {usable[0], usable[1]};
}

void Title(const std::string& title) { std::printf("\n== %s\n", title.c_str()); }

Outcome Reached(bool met, const char* format, ...) {
  char figure[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(figure, sizeof figure, format, args);
  va_end(args);
  return {figure, met};
}

namespace {

std::string SectionNames() {
  std::string names;
  for (const Section& section : Sections()) names += (names.empty() ? "" : ",") + std::string(section.name);
  return names;
}

bool Named(const std::string& only, const char* name) {
  return only.empty() || ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
}

char Mark(bool met) { return met ? '+' : '-'; }

}  // namespace

}  // namespace korvane::bench

int main(int argc, char** argv) {
  namespace kb = korvane::bench;
  kb::Settings settings;
  std::string only;  // sections to run, comma-separated; empty: all
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      settings = kb::Settings::Quick();
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: korvane-bench [--quick] [--only %s]\n", kb::SectionNames().c_str());
      return 2;
    }
  }
  const kb::Cpus cpus = kb::PickCpus();
  std::printf("korvane-bench on %s\n", kb::MachineLine().c_str());
  if (cpus.client >= 0) {
    std::printf("client pinned to CPU %d, peers to CPU %d\n", cpus.client, cpus.peer);
  } else {
    std::printf("one processor: client and peers unpinned\n");
  }
  kb::PinThisThread(cpus.client);

  struct Reported {
    const char* what;
    kb::Outcome outcome;
  };
  std::vector<Reported> report;
  for (const kb::Section& section : kb::Sections()) {
    if (!kb::Named(only, section.name)) continue;
    const kb::Outcomes outcomes = section.run(settings, cpus);
    for (std::size_t t = 0; t < section.targets.size() && t < outcomes.size(); ++t) {
      if (outcomes[t]) report.push_back({section.targets[t], *outcomes[t]});
    }
  }

  kb::Title("Targets");
  bool all = true;
  for (const Reported& r : report) {
    std::printf("[%c] %-64s %s: %s\n", kb::Mark(r.outcome.met), r.what, r.outcome.figure.c_str(),
                r.outcome.met ? "met" : "MISSED");
    all = all && r.outcome.met;
  }
  std::printf("%s\n", all ? "every target met" : "some targets missed");
  return 0;
}
