// SPDX-License-Identifier: MIT
// Faults on the line, over real pseudo-terminals: the C++ core against a
// scripted peer (PtyPeer) or the module simulator. Each case checks the
// status, that the call ended within its deadline (loosely: a loaded machine
// may add a few hundred milliseconds) and that the next exchange is sound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fault_bench.h"
#include "pty_peer.h"
#include "sim/simulator.h"

namespace korvane::faults {
namespace {

using korvane::testing::PtyPeer;
using namespace std::chrono_literals;

// Short enough to keep the suite fast, long enough for a pseudo-terminal
// round trip on a loaded machine.
constexpr std::uint32_t DeadlineMs = 400;
constexpr double Deadline = DeadlineMs / 1000.0;
constexpr double Margin = 0.6;

void ExpectSuccess(const Outcome& out, Op op) {
  EXPECT_EQ(out.status, StatusOk) << Name(op);
  EXPECT_EQ(out.address, Address) << Name(op);
  EXPECT_EQ(out.readings, DefaultReadings(op)) << Name(op);
}

void ExpectFailure(const Outcome& out, Op op, std::int32_t status) {
  EXPECT_EQ(out.status, status) << Name(op);
  EXPECT_EQ(out.address, -1) << Name(op);
  EXPECT_EQ(out.readings, FailedReadings(op)) << Name(op);
}

// Returned after the whole deadline, and not much later.
void ExpectWaitedTheDeadline(const Outcome& out, double deadline = Deadline) {
  EXPECT_GE(out.seconds, deadline - 0.01);
  EXPECT_LT(out.seconds, deadline + Margin);
}

// The core on a port opened on `device`, with the short deadline.
struct CorePort {
  explicit CorePort(const std::string& device, std::uint32_t deadline_ms = DeadlineMs)
      : port(Port::FixedLineOpener(device)) {
    port.set_reply_deadline_ms(deadline_ms);
    EXPECT_EQ(port.InitPort(1, 9600), 0) << port.open_error();
  }
  Port port;
};

sim::BusConfig OneDefaultModule(sim::Faults faults = {}) {
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(Address));
  config.modules[0].faults = std::move(faults);
  return config;
}

// A peer that answers like module 1, every reply cut in two at `split` with
// a gap between the parts (no cut when split is 0 or past the end).
PtyPeer::Responder SplitResponder(PtyPeer& peer, const std::atomic<std::size_t>& split) {
  return [&peer, &split](std::string_view frame) {
    std::string reply = DefaultReply(frame);
    const std::size_t at = split.load();
    if (at == 0 || at >= reply.size()) return reply;
    peer.Send(reply.substr(0, at));
    std::this_thread::sleep_for(15ms);
    return reply.substr(at);
  };
}

class EveryOperation : public ::testing::TestWithParam<Op> {};
INSTANTIATE_TEST_SUITE_P(Line, EveryOperation, ::testing::ValuesIn(AllOps), OpName);

TEST_P(EveryOperation, ReplySplitAtEveryByteBoundaryStillSucceeds) {
  const Op op = GetParam();
  PtyPeer peer;
  std::atomic<std::size_t> split{0};
  peer.SetResponder(SplitResponder(peer, split));
  CorePort core(peer.path());
  const std::size_t length = DefaultReply(FrameOf(op)).size();
  ASSERT_GE(length, 2u);
  for (std::size_t at = 1; at < length; ++at) {
    split = at;
    SCOPED_TRACE("split after byte " + std::to_string(at));
    const Outcome out = Call(core.port, op);
    ExpectSuccess(out, op);
    EXPECT_LT(out.seconds, Deadline);  // ended at its stop marker, not at the deadline
  }
}

TEST_P(EveryOperation, ReplyOneByteAtATimeWithGapsSucceeds) {
  const Op op = GetParam();
  sim::Simulator sim(OneDefaultModule({.chunk_bytes = 1, .chunk_gap_ms = 4}));
  CorePort core(sim.device_path(), 2000);
  ExpectSuccess(Call(core.port, op), op);
  ExpectSuccess(Call(core.port, op), op);
}

TEST_P(EveryOperation, ErrorSplitAcrossChunksIsAModuleErrorAtOnce) {
  const Op op = GetParam();
  PtyPeer peer;
  std::atomic<bool> noise_first{false};
  peer.SetResponder([&](std::string_view frame) {
    if (frame != FrameOf(op)) return DefaultReply(frame);
    peer.Send(noise_first ? "\x7f"
                            "E"
                          : "E");
    std::this_thread::sleep_for(40ms);
    return std::string("R");
  });
  CorePort core(peer.path(), 2000);
  for (bool noise : {false, true}) {
    noise_first = noise;
    const Outcome out = Call(core.port, op);
    ExpectFailure(out, op, StatusModuleError);
    EXPECT_LT(out.seconds, 1.0) << "noise first: " << noise;  // did not wait for the 2 s deadline
  }
  const Op other = op == Op::Dig16In ? Op::ADIn : Op::Dig16In;
  ExpectSuccess(Call(core.port, other), other);
}

struct HangUpCase {
  const char* name;
  Op op;
  std::size_t after;  // reply bytes that get out before the line closes
  std::int32_t status;
};

class PeerHangsUp : public ::testing::TestWithParam<HangUpCase> {};

TEST_P(PeerHangsUp, InTheMiddleOfAReplyTheCallFailsWithinItsDeadline) {
  const HangUpCase& c = GetParam();
  PtyPeer peer;
  peer.SetResponder([&](std::string_view frame) {
    peer.Send(DefaultReply(frame).substr(0, c.after));
    // A hang-up flushes what the library has not read yet: let it read first.
    std::this_thread::sleep_for(60ms);
    peer.HangUp();
    return std::string();
  });
  // The pseudo-terminal opens once; any later open finds the device gone
  // (its number may already be another test's).
  int opens = 0;
  Port port([&](std::int32_t number, std::int32_t baud, std::string* why) -> std::unique_ptr<korvane::Line> {
    if (++opens == 1) return Port::FixedLineOpener(peer.path())(number, baud, why);
    *why = "no such device";
    return nullptr;
  });
  port.set_reply_deadline_ms(DeadlineMs);
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  const Outcome out = Call(port, c.op);
  if (c.status == StatusOk) {
    ExpectSuccess(out, c.op);
  } else {
    ExpectFailure(out, c.op, c.status);
  }
  ExpectWaitedTheDeadline(out);
  // The hung-up line counts as closed: the next call opens it again and, the
  // device being gone, says so at once without sending anything.
  const Outcome next = Call(port, Op::Dig4In);
  EXPECT_EQ(next.status, StatusPortNotOpen);
  EXPECT_EQ(next.address, Address);
  EXPECT_LT(next.seconds, Margin);
  EXPECT_EQ(opens, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Line, PeerHangsUp,
    ::testing::Values(HangUpCase{"ADInBeforeEtx", Op::ADIn, 3, StatusBadReply},
                      // A whole data block is a success even without its "OK", once the wait is over.
                      HangUpCase{"ADInBeforeOk", Op::ADIn, 6, StatusOk},
                      HangUpCase{"ADInInsideOk", Op::ADIn, 7, StatusOk},
                      HangUpCase{"AD8InHalfTheFields", Op::AD8In, 17, StatusBadReply},
                      HangUpCase{"DigInAfterStx", Op::DigIn, 1, StatusBadReply},
                      HangUpCase{"Dig16InBeforeEtx", Op::Dig16In, 5, StatusBadReply},
                      HangUpCase{"DAOutInsideOk", Op::DAOut, 1, StatusBadReply},
                      HangUpCase{"DigOutBeforeAnything", Op::DigOut, 0, StatusNoReply}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatorHangUp, AfterTheLineClosedAReopenedPortWorksOnTheNextDevice) {
  sim::Simulator first(OneDefaultModule({.hangup_after = 4}));
  Port port(Port::FixedLineOpener(first.device_path()));
  port.set_reply_deadline_ms(DeadlineMs);
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  const Outcome cut = Call(port, Op::AD8In);
  // The four bytes may be lost with the line: then nothing was received.
  EXPECT_TRUE(cut.status == StatusBadReply || cut.status == StatusNoReply) << cut.status;
  EXPECT_EQ(cut.address, -1);
  ExpectWaitedTheDeadline(cut);
  ASSERT_TRUE(first.hung_up());
  // The same Port object, closed and opened on a new device, is whole again.
  sim::Simulator second(OneDefaultModule());
  port = Port(Port::FixedLineOpener(second.device_path()));
  port.set_reply_deadline_ms(DeadlineMs);
  ASSERT_EQ(port.InitPort(1, 9600), 0);
  for (Op op : AllOps) ExpectSuccess(Call(port, op), op);
}

TEST(LateReply, FromATimedOutExchangeIsNotTakenByTheNext) {
  // Module 1 answers well after the deadline (a loaded machine may wake the
  // library late, and a reply read before it looks at the clock still
  // counts); the next call is another operation whose own reply must come
  // through, not the late one.
  constexpr std::int64_t LateMs = DeadlineMs + 1200;
  sim::Simulator sim(OneDefaultModule({.delay_ms = LateMs}));
  CorePort core(sim.device_path());
  for (Op late : {Op::AD8In, Op::DigIn, Op::DAOut}) {
    SCOPED_TRACE(Name(late));
    sim.set_module_faults(Address, {.delay_ms = LateMs});
    const std::uint64_t sent = sim.bytes_sent();
    const Outcome out = Call(core.port, late);
    ExpectFailure(out, late, StatusNoReply);
    ExpectWaitedTheDeadline(out);
    // Wait until the whole late reply waits on the library's side of the
    // line. The pseudo-terminal hands written bytes to its reading side a
    // while later (longer on a loaded machine), and what arrives after the
    // next frame went out is, without the late-reply guard, that exchange's.
    const std::uint64_t whole = DefaultReply(FrameOf(late)).size();
    korvane::Line* line = core.port.EnsurePortOpen();
    ASSERT_NE(line, nullptr);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((sim.bytes_sent() - sent < whole || line->BytesWaiting() < whole) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(sim.bytes_sent() - sent, whole) << "the late reply never went out whole";
    ASSERT_EQ(line->BytesWaiting(), whole) << "the late reply never reached the library's side";
    sim.set_module_faults(Address, {});
    for (Op next : {Op::ADIn, Op::Dig16In, Op::DigOut}) ExpectSuccess(Call(core.port, next), next);
  }
}

struct NoiseCase {
  const char* name;
  sim::Faults faults;
};

class NoiseBeforeTheReply : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseBeforeTheReply, IsSkippedOverAndLeavesTheNextCallAlone) {
  const NoiseCase& c = GetParam();
  sim::Simulator sim(OneDefaultModule(c.faults));
  CorePort core(sim.device_path());
  for (Op op : AllOps) {
    const Outcome out = Call(core.port, op);
    ExpectSuccess(out, op);
    EXPECT_LT(out.seconds, Deadline);
  }
  sim.set_module_faults(Address, {});
  for (Op op : AllOps) ExpectSuccess(Call(core.port, op), op);
}

INSTANTIATE_TEST_SUITE_P(Line, NoiseBeforeTheReply,
                         ::testing::Values(NoiseCase{"StrayZero", {.stray_zero = true}},
                                           NoiseCase{"ZerosAndHighBytes",
                                                     {.garbage = std::string("\0\xff\x80\0\x7f", 5)}},
                                           NoiseCase{"StrayZeroAndGarbage", {.stray_zero = true, .garbage = "zzz\r\n"}},
                                           NoiseCase{"AnEchoedFrame", {.garbage = "#1A3$"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that keeps writing noise (no marker byte) until told to stop.
class Flooder {
 public:
  explicit Flooder(PtyPeer& peer)
      : thread_([this, &peer] {
          const std::string noise(512, 'U');
          while (!stop_) {
            peer.Send(noise);
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~Flooder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Flood, DuringTheWaitEndsAtTheDeadlineAndTheNextExchangeIsSound) {
  PtyPeer peer([](std::string_view frame) { return DefaultReply(frame); });
  CorePort core(peer.path());
  {
    Flooder flood(peer);  // already talking before the frame goes out
    std::this_thread::sleep_for(20ms);
    for (Op op : {Op::ADIn, Op::Dig4In, Op::DigOut}) {
      const Outcome out = Call(core.port, op);
      // The noise comes first, so the reply is never whole before the deadline
      // is checked... unless the module's answer slips in: either way no hang.
      EXPECT_TRUE(out.status == StatusBadReply || out.status == StatusOk) << Name(op) << " " << out.status;
      EXPECT_LT(out.seconds, Deadline + Margin) << Name(op);
    }
  }
  std::this_thread::sleep_for(200ms);  // the last noise reaches the library's side
  for (Op op : AllOps) ExpectSuccess(Call(core.port, op), op);
}

TEST(Flood, NoiseWithoutAReplyIsABadReplyAfterTheWholeDeadline) {
  PtyPeer peer;  // never answers
  CorePort core(peer.path());
  {
    Flooder flood(peer);
    const Outcome out = Call(core.port, Op::AD8In);
    ExpectFailure(out, Op::AD8In, StatusBadReply);
    ExpectWaitedTheDeadline(out);
  }
  std::this_thread::sleep_for(200ms);  // the last noise reaches the library's side
  peer.SetResponder([](std::string_view frame) { return DefaultReply(frame); });
  ExpectSuccess(Call(core.port, Op::AD8In), Op::AD8In);
}

TEST(Flood, FromTheSimulatorBeforeTheReplyIsDrainedAndTheNextExchangeIsSound) {
  sim::Simulator sim(OneDefaultModule({.flood_bytes = 256 * 1024}));
  CorePort core(sim.device_path(), 1500);
  const Outcome out = Call(core.port, Op::Dig16In);
  EXPECT_TRUE(out.status == StatusOk || out.status == StatusBadReply) << out.status;
  EXPECT_LT(out.seconds, 1.5 + Margin);
  sim.set_module_faults(Address, {});
  // Whatever of the flood is left goes out before the next reply.
  std::uint64_t sent = 0;
  for (int i = 0; i < 200 && sim.bytes_sent() != sent; ++i) {
    sent = sim.bytes_sent();
    std::this_thread::sleep_for(20ms);
  }
  for (Op op : AllOps) ExpectSuccess(Call(core.port, op), op);
}

}  // namespace
}  // namespace korvane::faults
