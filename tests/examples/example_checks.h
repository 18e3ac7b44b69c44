// SPDX-License-Identifier: MIT
// Runs the example hosts (examples/) as child processes against simulated
// modules and checks what they printed and what they did on the bus. Shared
// by the tests of the in-tree build and those of an installed tree.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "sim/simulator.h"

namespace korvane::exampletest {

using korvane::sim::Simulator;
using korvane::testing::ChildOptions;
using korvane::testing::ChildResult;
using korvane::testing::RunChild;

// A bus with module 1 (every channel at its default: analog input i reads
// 512 * i, digital input i is on when i is odd, word4 5, word16 0x1234).
inline sim::BusConfig ModuleOne() {
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(1));
  return config;
}

// Runs `argv` with KORVANE_COM<port> naming each simulator's device, and `env`.
inline ChildResult RunOnPorts(const std::vector<std::string>& argv,
                              const std::vector<std::pair<int, const Simulator*>>& ports,
                              std::vector<std::string> env = {}) {
  ChildOptions options;
  options.env = std::move(env);
  for (const auto& [port, sim] : ports) {
    options.env.push_back("KORVANE_COM" + std::to_string(port) + "=" + sim->device_path());
  }
  return RunChild(argv, options);
}

// examples/c/korvane_host PORT on module 1.
inline void ExpectCHostWorked(const ChildResult& run, const Simulator& sim, int port) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "InitPort(" + std::to_string(port) +
                         ", 9600): port open\n"
                         "ADIn channel 3: ok (0)\n"
                         "  module 1 analog input 3 = 1536\n"
                         "Dig16In: ok (0)\n"
                         "  module 1 digital inputs 0-15 = 0x1234\n"
                         "DigOut channel 7 on: ok (0)\n"
                         "DAOut channel 0 = 47: ok (0)\n");
  EXPECT_TRUE(sim.digital_output(1, 7));
  EXPECT_EQ(sim.analog_output(1, 0), 47);
}

// Inputs that examples/cpp/two_ports must carry across: A's analog input 2
// reads 777, B's 4-bit word is 1001.
inline void PrepareBridge(Simulator& a, Simulator& b) {
  a.set_analog_input(1, 2, sim::Signal::Fixed(777));
  b.set_word4(1, sim::WordInput{9, sim::WordFormat::Decimal});
}

inline void ExpectBridged(const ChildResult& run, const Simulator& a, const Simulator& b) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(b.analog_output(1, 0), 777) << run.out;
  const bool expected[4] = {true, false, false, true};
  for (std::size_t channel = 0; channel < 4; ++channel) {
    EXPECT_EQ(a.digital_output(1, channel), expected[channel]) << "channel " << channel << "\n" << run.out;
  }
  // Nothing crossed the wrong way.
  EXPECT_EQ(a.analog_output(1, 0), 0);
  EXPECT_FALSE(b.digital_output(1, 0));
}

// `python` running examples/python/korvane_host.py of `source_dir` with
// `library`, on port 2 (the simulator) and module `address`; the korvane
// package is imported from python/ of the same tree.
inline ChildResult RunPythonHost(const std::string& python, const std::string& source_dir, const std::string& library,
                                 const Simulator& sim, int address = 1) {
  return RunOnPorts(
      {python, source_dir + "/examples/python/korvane_host.py", "--library", library, "2", std::to_string(address)},
      {{2, &sim}}, {"PYTHONPATH=" + source_dir + "/python"});
}

// examples/python/korvane_host.py on module 1.
inline void ExpectPythonHostWorked(const ChildResult& run, const Simulator& sim) {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "port 2 open\n"
            "module 1 analog input 3 = 1536\n"
            "module 1 analog inputs 0-7 = 0 512 1024 1536 2048 2560 3072 3584\n"
            "module 1 digital input 1 = 1\n"
            "module 1 digital inputs 0-15 = 0x1234\n"
            "module 1 digital output 5 on\n"
            "module 1 analog output 1 = 1234.5\n");
  EXPECT_TRUE(sim.digital_output(1, 5));
  // 1234.5 as a float argument, rounded half to even by the library.
  EXPECT_EQ(sim.analog_output(1, 1), 1234);
}

}  // namespace korvane::exampletest
