// SPDX-License-Identifier: MIT
// The simulator over a real pseudo-terminal: the test is the host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <thread>

#include "sim/simulator.h"
#include "terminal.h"

namespace korvane::sim {
namespace {

using korvane::testing::HostLine;
using korvane::testing::Ms;
using korvane::testing::MsSince;

// Plays the host on the simulator's pseudo-terminal: HostLine writes frames that run from # to $,
// and the tests compare the reply bytes and their arrival times. These two strings hold the
// control bytes around a value, so that expected replies can be put together with +. The simulator
// works while the test runs on, so its state is checked after a reply has come or WaitForFrames
// has returned. Lower time limits are set a few milliseconds short of the exact figure.
const std::string S(1, STX);
const std::string E(1, ETX);

BusConfig OneModule(std::int32_t address = 1) {
  BusConfig config;
  config.modules.push_back(ModuleConfig::Default(address));
  return config;
}

// Module 1 with bus-wide faults.
BusConfig WithFaults(Faults faults) {
  BusConfig config = OneModule();
  config.faults = std::move(faults);
  return config;
}

TEST(Simulator, AnswersEachCommandOverThePseudoTerminal) {
  Simulator sim(OneModule());
  // rfind with position 0 matches at the start or not at all, so this is a prefix test.
  ASSERT_EQ(sim.device_path().rfind("/dev/pts/", 0), 0u) << sim.device_path();
  HostLine host(sim.device_path());
  EXPECT_EQ(host.Ask("#1A3$", "OK"), S + "1536" + E + "OK");
  EXPECT_EQ(host.Ask("#1E1$", E), S + "1" + E);
  EXPECT_EQ(host.Ask("#1V$", E), S + "4660" + E);
  EXPECT_EQ(host.Ask("#1Q$", "ER"), "ER");
  EXPECT_EQ(sim.frames_received(), 4u);
  // The refused #1Q$ counts as a frame too, both for the bus and for module 1.
  EXPECT_EQ(sim.frames(1), 4u);
}

TEST(Simulator, AssemblesFramesFromPiecesAndSkipsGarbage) {
  Simulator sim(OneModule());
  HostLine host(sim.device_path());
  // There are two $ here but no #, so none of it makes a frame.
  host.Write("noise$$");
  host.Write("#1D");
  // The pauses let the simulator read the pieces separately, so the frame has to be kept across
  // reads.
  std::this_thread::sleep_for(Ms(30));
  host.Write("00047");
  std::this_thread::sleep_for(Ms(30));
  EXPECT_EQ(host.ReadFor(Ms(50)), "");  // no reply before the "$"
  EXPECT_EQ(host.Ask("$", "OK"), "OK");
  // After the D come the channel, 0, and the value, 0047.
  EXPECT_EQ(sim.analog_output(1, 0), 47);
}

TEST(Simulator, AbsentAddressIsSilentAndTheBusGoesOn) {
  Simulator sim(OneModule());
  HostLine host(sim.device_path());
  EXPECT_EQ(host.Ask("#2A0$", "OK", Ms(300)), "");
  EXPECT_EQ(host.Ask("#1S071$", "OK"), "OK");
  EXPECT_TRUE(sim.digital_output(1, 7));
  // The frame for the absent address 2 is counted although nothing answered it.
  EXPECT_EQ(sim.frames_received(), 2u);
}

TEST(Simulator, WaitForFramesReturnsOnceTheyAreHandled) {
  Simulator sim(OneModule());
  HostLine host(sim.device_path());
  // Two frames in one write. Address 9 doesn't exist, so the first gives no reply and the second
  // must still be handled.
  host.Write("#9F$#1D10033$");
  ASSERT_TRUE(sim.WaitForFrames(2, Ms(3000)));
  EXPECT_EQ(sim.analog_output(1, 1), 33);
  auto start = std::chrono::steady_clock::now();
  // No third frame is coming, so the call has to wait out its 100 ms and return false.
  EXPECT_FALSE(sim.WaitForFrames(3, Ms(100)));
  EXPECT_GE(MsSince(start, std::chrono::steady_clock::now()), 95);
}

TEST(Simulator, OutputsAreReadableAndReportedOnChange) {
  // The callback uses these locals by reference, so they are declared before the simulator and
  // outlive it. The counter is atomic because the test reads it without the bus lock.
  std::atomic<int> changes{0};
  std::string json;  // written with the bus locked
  SimulatorOptions options;
  options.on_change = [&](const Bus& bus) {
    ++changes;
    json = bus.StateJson();
  };
  Simulator sim(OneModule(4), options);
  HostLine host(sim.device_path());
  // C addresses the upper outputs: 02 is channel 16 + 2 = 18, and the last 1 switches it on.
  host.Ask("#4C021$", "OK");
  // The change is reported before the reply goes out.
  EXPECT_EQ(changes.load(), 1);
  // json is read under the same lock that it is written under.
  std::string seen = sim.WithBus([&](Bus&) { return json; });
  EXPECT_NE(seen.find("\"digital_outputs\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1"), std::string::npos) << seen;
  host.Ask("#4E0$", E);
  // Reading an input changes no output, so nothing is reported.
  EXPECT_EQ(changes.load(), 1);
  EXPECT_TRUE(sim.digital_output(4, 18));
  EXPECT_THROW(sim.analog_output(5, 0), std::out_of_range);
  EXPECT_THROW(sim.digital_output(4, 32), std::out_of_range);
}

TEST(Simulator, InputsAndFaultsChangeWhileItRuns) {
  // Time stands still until Advance is called, which makes the ramp exact: 400 ms into a rise from
  // 0 to 1000 over 1000 ms gives 400, sent as 0400. The simulator holds a pointer to this clock,
  // so it must be declared first.
  ManualClock clock;
  SimulatorOptions options;
  options.clock = &clock;
  Simulator sim(OneModule(), options);
  HostLine host(sim.device_path());
  sim.set_analog_input(1, 0, Signal::Ramp(0, 1000, 1000));
  clock.Advance(400);
  EXPECT_EQ(host.Ask("#1A0$", "OK"), S + "0400" + E + "OK");
  sim.set_word4(1, {12, WordFormat::DollarHex});
  EXPECT_EQ(host.Ask("#1F$", E), S + "$C" + E);
  sim.set_digital_input(1, 0, DigitalSignal::Fixed(true));
  sim.set_extended_input(1, 0, DigitalSignal::Fixed(false));
  EXPECT_EQ(host.Ask("#1E0$", E), S + "1" + E);
  EXPECT_EQ(host.Ask("#1U0$", E), S + "0" + E);

  sim.set_module_faults(1, {.error_rate = 1.0});
  EXPECT_EQ(host.Ask("#1F$", "ER"), "ER");
  // An empty set of faults clears the earlier ones; the word set above stays and is still sent as
  // $C.
  sim.set_module_faults(1, {});
  sim.set_faults({.stray_zero = true});
  // The NUL is built by count, since a "\0" literal would turn into an empty string.
  EXPECT_EQ(host.Ask("#1F$", E), std::string(1, '\0') + S + "$C" + E);
  EXPECT_THROW(sim.set_module_faults(9, {}), std::out_of_range);
}

TEST(Simulator, PacesRepliesAtTheBaudRate) {
  BusConfig config = OneModule();
  config.line.baud = 1200;  // 120 bytes a second
  Simulator sim(config);
  HostLine host(sim.device_path());
  auto sent = host.Write("#1L$");
  std::string reply = host.ReadUntil("OK", Ms(3000));
  ASSERT_EQ(reply.size(), 36u);
  double ms = MsSince(sent, host.pieces().back().at);
  // At ten bits a byte, 1200 baud carries 120 bytes a second, so 36 bytes need 300 ms.
  EXPECT_GE(ms, 36 * 1000.0 / 120 - 5);  // 300 ms
  EXPECT_LT(ms, 1500);
  EXPECT_GT(host.pieces().size(), 3u);  // it trickles in
}

TEST(Simulator, WaitsTheTurnaroundAndTheLateReply) {
  BusConfig config = OneModule();
  config.line.turnaround_ms = 100;
  Simulator sim(config);
  HostLine host(sim.device_path());
  auto sent = host.Write("#1F$");
  host.ReadUntil(E, Ms(2000));
  ASSERT_FALSE(host.pieces().empty());
  // The first piece is the one to time, as the turnaround is the wait before a reply begins.
  EXPECT_GE(MsSince(sent, host.pieces().front().at), 95);

  sim.set_module_faults(1, {.delay_ms = 600});
  sent = host.Write("#1F$");
  EXPECT_EQ(host.ReadUntil(E, Ms(400)), "");  // still waiting at 400 ms
  EXPECT_EQ(host.ReadUntil(E, Ms(2000)), S + "5" + E);
  // The delay comes on top of the turnaround: 100 + 600 = 700 ms, less 5. It is measured from the
  // write, so the 400 ms already spent waiting count.
  EXPECT_GE(MsSince(sent, host.pieces().front().at), 695);
}

TEST(Simulator, SendsChunksWithGaps) {
  Simulator sim(WithFaults({.chunk_bytes = 2, .chunk_gap_ms = 100}));
  HostLine host(sim.device_path());
  auto sent = host.Write("#1A3$");
  // STX, four digits, ETX and OK make 8 bytes, which is four chunks of 2.
  EXPECT_EQ(host.ReadUntil("OK", Ms(3000)), S + "1536" + E + "OK");
  // Four chunks, three gaps between the first and the last.
  EXPECT_GE(MsSince(sent, host.pieces().back().at), 295);
  // Looser than three full gaps, because the host may wake late and stamp the first piece after
  // its real arrival.
  EXPECT_GE(MsSince(host.pieces().front().at, host.pieces().back().at), 200);
  EXPECT_LE(host.pieces().front().bytes.size(), 6u);
}

TEST(Simulator, RepliesNeverOverlap) {
  // A late reply holds the line; the next answer waits for it.
  BusConfig config = OneModule();
  config.modules.push_back(ModuleConfig::Default(2));
  config.modules[0].faults = {.delay_ms = 300};
  Simulator sim(config);
  HostLine host(sim.device_path());
  host.Write("#1F$");
  host.Write("#2E1$");
  // Module 2 has no delay of its own, yet its 1 must come after module 1's 5, with no bytes mixed.
  EXPECT_EQ(host.ReadUntil(S + "1" + E, Ms(3000)), S + "5" + E + S + "1" + E);
}

TEST(Simulator, SilentModuleNeverAnswers) {
  BusConfig config = OneModule();
  config.modules[0].faults = {.silent = true};
  Simulator sim(config);
  HostLine host(sim.device_path());
  EXPECT_EQ(host.Ask("#1S071$", "OK", Ms(500)), "");
  // A silent module doesn't carry out the command either, though the frame is still counted for
  // it.
  EXPECT_FALSE(sim.digital_output(1, 7));
  EXPECT_EQ(sim.frames(1), 1u);
}

TEST(Simulator, FloodsTheWaitThenAnswers) {
  Simulator sim(WithFaults({.flood_bytes = 200000}));
  HostLine host(sim.device_path());
  std::string got = host.Ask("#1S001$", "OK", Ms(5000));
  // 200000 bytes of flood and the two of OK. The flood is all U, so it can't end the read early.
  ASSERT_EQ(got.size(), 200002u);
  EXPECT_EQ(got.find_first_not_of('U'), 200000u);
  EXPECT_EQ(got.substr(200000), "OK");
}

TEST(Simulator, HangsUpInTheMiddleOfAReply) {
  Simulator sim(WithFaults({.hangup_after = 3}));
  HostLine host(sim.device_path());
  std::string got = host.Ask("#1A3$", "OK", Ms(2000));
  // The hang-up may overtake bytes the host hasn't read yet, so fewer than three are accepted, as
  // long as they are the start of the reply.
  EXPECT_LE(got.size(), 3u);
  EXPECT_EQ(got, (S + "15").substr(0, got.size()));
  EXPECT_TRUE(host.hung_up());
  // The host can notice the hang-up before the simulator has set its flag, so this polls for up to
  // 2 seconds.
  for (int i = 0; i < 200 && !sim.hung_up(); ++i) std::this_thread::sleep_for(Ms(10));
  EXPECT_TRUE(sim.hung_up());
  EXPECT_FALSE(sim.running());
  sim.Stop();  // still fine
}

TEST(Simulator, HostCanCloseAndReopenTheLine) {
  Simulator sim(OneModule());
  for (int round = 0; round < 3; ++round) {
    // The line closes at the end of each round, and the simulator must survive that and answer the
    // next host.
    HostLine host(sim.device_path());
    EXPECT_EQ(host.Ask("#1F$", E), S + "5" + E) << "round " << round;
  }
  // A reply that nobody reads waits in the line and does not stop the bus.
  {
    HostLine host(sim.device_path());
    host.Write("#1F$");
  }
  std::this_thread::sleep_for(Ms(50));
  EXPECT_TRUE(sim.running());
  HostLine host(sim.device_path());
  // Stops at the second value and not at a bare ETX, which the stale reply would already supply.
  std::string got = host.Ask("#1V$", "4660" + E);
  EXPECT_EQ(got, S + "5" + E + S + "4660" + E);  // the stale reply first
  EXPECT_TRUE(sim.running());
}

TEST(Simulator, StopsPromptlyWithAReplyPending) {
  auto sim = std::make_unique<Simulator>(WithFaults({.delay_ms = 20000}));
  std::string path = sim->device_path();
  HostLine host(path);
  host.Write("#1F$");
  // Gives the frame time to arrive, so that Stop() has to break off a 20-second wait.
  std::this_thread::sleep_for(Ms(50));
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] { sim->Stop(); });
  stopper.join();
  EXPECT_LT(MsSince(start, std::chrono::steady_clock::now()), 1000);
  EXPECT_FALSE(sim->running());
  // Destroying the simulator closes its end of the line, which the host then reads as a hang-up.
  sim.reset();
  // The host's side sees the hang-up.
  host.ReadFor(Ms(200));
  EXPECT_TRUE(host.hung_up());
}

TEST(Simulator, LineIsRawForAHostThatSetsNothing) {
  Simulator sim(OneModule());
  // AsItIs skips the host's own raw setup, so the flags checked below are those the simulator left
  // on the line.
  HostLine host(sim.device_path(), HostLine::AsItIs);
  termios tio{};
  ASSERT_EQ(::tcgetattr(host.fd(), &tio), 0);
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // ICRNL would turn a carriage return into a newline, and IXON would swallow the flow control
  // bytes.
  EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
  // No echo of the reply back into the simulator, no line editing: the
  // reply comes byte for byte, with nothing after it.
  EXPECT_EQ(host.Ask("#1A1$", "OK"), S + "0512" + E + "OK");
  EXPECT_EQ(host.ReadFor(Ms(200)), "");
  EXPECT_EQ(sim.frames_received(), 1u);
}

}  // namespace
}  // namespace korvane::sim
