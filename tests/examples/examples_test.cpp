// SPDX-License-Identifier: MIT
// The example hosts of examples/, built in this tree, run against simulated
// modules behind pseudo-terminals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "example_checks.h"
#include "korvane/status.h"
#include "status_words.h"

namespace korvane::exampletest {
namespace {

TEST(CHost, ReadsAndSetsChannelsOfTheModule) {
  Simulator sim(ModuleOne());
  ExpectCHostWorked(RunOnPorts({KORVANE_EXAMPLE_C_HOST, "2"}, {{2, &sim}}), sim, 2);
}

// A module that answers every frame with "ER": each call reports it in words,
// and the example sets the address again before each call (a failed call sets
// it to -1), so every frame still reaches module 1.
TEST(CHost, ReportsEachFailedCallInWords) {
  sim::BusConfig config = ModuleOne();
  config.modules[0].faults.error_rate = 1.0;
  Simulator sim(config);
  const ChildResult run = RunOnPorts({KORVANE_EXAMPLE_C_HOST, "4", "1"}, {{4, &sim}});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out,
            "InitPort(4, 9600): port open\n"
            "ADIn channel 3: module error (ER) (-3)\n"
            "Dig16In: module error (ER) (-3)\n"
            "DigOut channel 7 on: module error (ER) (-3)\n"
            "DAOut channel 0 = 47: module error (ER) (-3)\n");
  EXPECT_EQ(sim.frames(1), 4u);
  EXPECT_FALSE(sim.digital_output(1, 7));
}

TEST(CHost, SaysSoWhenThePortCannotBeOpened) {
  ChildOptions options;
  options.env = {"KORVANE_COM3=/nonexistent/korvane-device"};
  const ChildResult run = RunChild({KORVANE_EXAMPLE_C_HOST, "3"}, options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "InitPort(3, 9600): cannot open the port\n");
}

TEST(CppHost, BridgesTwoPortsOpenAtOnce) {
  Simulator a(ModuleOne());
  Simulator b(ModuleOne());
  PrepareBridge(a, b);
  ExpectBridged(RunOnPorts({KORVANE_EXAMPLE_TWO_PORTS, "2", "5"}, {{2, &a}, {5, &b}}), a, b);
}

// Both ports naming one device: the second open fails, as the port is held
// exclusively by the first (within one process too).
TEST(CppHost, CannotOpenOneDeviceAsTwoPorts) {
  Simulator sim(ModuleOne());
  const ChildResult run = RunOnPorts({KORVANE_EXAMPLE_TWO_PORTS, "2", "3"}, {{2, &sim}, {3, &sim}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.out.find("A port 2: open\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("B port 3: cannot open: " + sim.device_path() + ": device is busy\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(sim.frames(1), 0u);
}

TEST(PythonHost, DrivesTheLibraryThroughThePackage) {
#ifdef KORVANE_SANITIZED
  GTEST_SKIP() << "a sanitized libkorvane.so cannot be loaded into an uninstrumented python3";
#endif
  Simulator sim(ModuleOne());
  ExpectPythonHostWorked(RunPythonHost(KORVANE_PYTHON, KORVANE_SOURCE_DIR, KORVANE_LIBRARY_FILE, sim), sim);
}

// Every reply "ER": each call's error names its frame, and since the module
// keeps its address every frame reaches module 1.
TEST(PythonHost, ReportsEachFailedCallWithItsFrame) {
#ifdef KORVANE_SANITIZED
  GTEST_SKIP() << "a sanitized libkorvane.so cannot be loaded into an uninstrumented python3";
#endif
  sim::BusConfig config = ModuleOne();
  config.modules[0].faults.error_rate = 1.0;
  Simulator sim(config);
  const ChildResult run = RunPythonHost(KORVANE_PYTHON, KORVANE_SOURCE_DIR, KORVANE_LIBRARY_FILE, sim);
  EXPECT_EQ(run.exit_code, 2) << run.err;
  const std::string where = " to module 1 on " + sim.device_path() + " (KORVANE_COM2): ";
  EXPECT_EQ(run.out,
            "port 2 open\n"
            "module 1 analog input 3: ADIn #1A3$" +
                where + "the module answered ER (status -3)\n" + "module 1 analog inputs 0-7: AD8In #1L$" + where +
                "the module answered ER (status -3)\n" + "module 1 digital input 1: DigIn #1E1$" + where +
                "the module answered ER (status -3)\n" + "module 1 digital inputs 0-15: Dig16In #1V$" + where +
                "the module answered ER (status -3)\n" + "module 1 digital output 5: DigOut #1S051$" + where +
                "the module answered ER (status -3)\n" + "module 1 analog output 1: DAOut #1D11234$" + where +
                "the module answered ER (status -3)\n");
  EXPECT_EQ(sim.frames(1), 6u);
}

}  // namespace
}  // namespace korvane::exampletest

// The example hosts' header spells out the statuses for C readers; it keeps
// to the core's table: each status of the C interface has its words there,
// a detail after them allowed ("no reply within 3000 ms").
TEST(StatusWords, TheExampleHeaderSaysEachStatusInTheTablesWords) {
  for (const korvane::StatusInfo& row : korvane::Statuses) {
    EXPECT_EQ(std::string(korvane_status_words(row.code)).rfind(row.words, 0), 0u)
        << row.code << ": " << korvane_status_words(row.code);
  }
  EXPECT_EQ(korvane_status_words(-99), korvane::UnknownStatus.words);
}
