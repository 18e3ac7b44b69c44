// SPDX-License-Identifier: MIT
// What every section of korvane-bench shares: the run's settings (--quick
// shortens them), the processors the client and the peers are pinned to,
// and the shape of a section: a name for --only, the function that runs it
// and prints its table, and the targets it reports at the end. The table of
// sections is in main.cpp; each section's run is in sections/<name>.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct Settings {
  int reps = 7;              // repetitions of each instant-reply scenario
  double seconds = 0.2;      // length of one repetition
  int paced_blocks = 3;      // blocks of each client on a paced line
  int paced_exchanges = 20;  // exchanges in one such block at 9600 baud
  int waits = 3;             // full silent waits
  int memory_exchanges = 100'000;
  std::size_t flood_bytes = 256 * 1024;
  int gateway_reps = 9;          // runs of the gateway on each line, each between two of the library
  double gateway_seconds = 1.0;  // length of one such run
  double fairness_seconds = 30;  // the gateway beside a silent module
  int modbus_reps = 5;           // runs of each Modbus figure

  // Fewer and shorter repetitions: a smoke run.
  static Settings Quick();
};

// Processors for the client and for the peers: two different ones where the
// process may use two, else no pinning at all (-1).
struct Cpus {
  int client = -1;
  int peer = -1;
};
Cpus PickCpus();

// How a run came out against one of its section's targets: the figure as
// printed, and whether the target is met.
struct Outcome {
  std::string figure;
  bool met = false;
};
// One entry for each of the section's targets, in their order; nullopt for a
// target it could not measure (a peer program that is not installed).
using Outcomes = std::vector<std::optional<Outcome>>;
// An outcome whose figure is printed from `format` as printf has it.
Outcome Reached(bool met, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct Section {
  const char* name;  // as --only names it
  Outcomes (*run)(const Settings&, const Cpus&);
  std::vector<const char*> targets;  // what the run is held to, as the report prints it
};

// The heading of a section's table.
void Title(const std::string& title);

// The sections, one file each under sections/.
Outcomes RunInstant(const Settings& settings, const Cpus& cpus);
Outcomes RunPaced(const Settings& settings, const Cpus& cpus);
Outcomes RunWait(const Settings& settings, const Cpus& cpus);
Outcomes RunScale(const Settings& settings, const Cpus& cpus);
Outcomes RunMemory(const Settings& settings, const Cpus& cpus);
Outcomes RunFlood(const Settings& settings, const Cpus& cpus);
Outcomes RunNetwork(const Settings& settings, const Cpus& cpus);
Outcomes RunGateway(const Settings& settings, const Cpus& cpus);
Outcomes RunModbus(const Settings& settings, const Cpus& cpus);
Outcomes RunWeb(const Settings& settings, const Cpus& cpus);
Outcomes RunRs485(const Settings& settings, const Cpus& cpus);

}  // namespace korvane::bench
