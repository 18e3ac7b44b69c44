// SPDX-License-Identifier: MIT
// The late-reply guard on a scripted line and a fake clock: after an exchange
// that got no reply, or a reply cut short, what the silent module sends late
// is dropped and never taken as the next module's reply.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/operations.h"
#include "korvane/port.h"
#include "korvane/transaction.h"
#include "scripted_line.h"

namespace korvane {
namespace {

using testing::Chunk;
using testing::ScriptedPort;
using testing::Stx;

constexpr std::uint32_t TimeoutMs = 500;
// 500 ms again, and 48 bytes of ten bits at 9600 baud (50 ms).
constexpr std::uint32_t GuardMs = 550;
// A wait ends once more than its deadline has passed.
constexpr std::uint32_t EndsAt = TimeoutMs + 1;

struct Exchange {
  std::int32_t status;
  double value;
  std::uint32_t took_ms;  // from the call to its end
};

Exchange ReadAin(Port& port, std::int32_t address) {
  const std::uint32_t start = port.clock().NowMs();
  const OpResult r = Perform(port, OperationOf(Op::ADIn), {address, 0, 0.0f, 0});
  return {r.status, r.values[0], port.clock().NowMs() - start};
}

// A port on a scripted line with the guard on (or off), the timeout above.
void Guarded(ScriptedPort& s, bool guard = true) {
  s.port().set_reply_deadline_ms(TimeoutMs);
  s.port().set_late_reply_guard(guard);
  ASSERT_EQ(s.port().InitPort(1, 9600), 0);
}

TEST(LateReplyGuard, IsTheTimeoutAgainAndTheLongestReplyOnTheWire) {
  EXPECT_EQ(LateReplyGuardMs(500, 9600), GuardMs);
  EXPECT_EQ(LateReplyGuardMs(500, 115200), 505u);  // 4.2 ms, rounded up
  EXPECT_EQ(LateReplyGuardMs(100, 1200), 500u);    // a slow line: 400 ms of reply
  EXPECT_EQ(LateReplyGuardMs(500, 0), GuardMs);    // no baud known: 9600
}

// Module 2 answers the first frame as scripted, module 1 the second 20 ms
// after it with 1111: what the second exchange reads, and how long it waits.
TEST(LateReplyGuard, WhatTheNeighbourReadsAfterAnUnfinishedExchange) {
  struct Case {
    const char* name;
    bool guard;
    std::vector<Chunk> first;  // module 2's reply
    std::int32_t first_status;
    double second_value;  // what module 1's exchange reads
    std::uint32_t second_took_ms;
  };
  const std::string late = Stx("2222") + "OK";
  const Case cases[] = {
      // The fault the guard mends: without it the late reply is module 1's reading.
      // It comes 510 ms after its frame, before module 1's own reply.
      {"no guard: the late reply is read as the neighbour's", false, {{510, late}}, StatusNoReply, 2222, 510 - EndsAt},
      // Quiet from 500 to 510, the late reply, then quiet for the guard.
      {"late reply within the guard is dropped", true, {{510, late}}, StatusNoReply, 1111, 510 - EndsAt + GuardMs + 20},
      {"a reply later still, within the guard",
       true,
       {{1000, late}},
       StatusNoReply,
       1111,
       1000 - EndsAt + GuardMs + 20},
      {"a silent module costs the guard", true, {}, StatusNoReply, 1111, GuardMs + 20},
      {"the rest of a reply cut short is dropped",
       true,
       {{480,
         "\x02"
         "22"},
        {540, "22\x03OK"}},
       StatusBadReply,
       1111,
       540 - EndsAt + GuardMs + 20},
      {"a finished reply costs nothing", true, {{20, late}}, StatusOk, 1111, 20},
      {"nor does one that says ER", true, {{20, "ER"}}, StatusModuleError, 1111, 20},
  };
  for (const Case& c : cases) {
    ScriptedPort s;
    Guarded(s, c.guard);
    s.line().ReplyToNextWrite(c.first);
    s.line().ReplyToNextWrite({{20, Stx("1111") + "OK"}});
    const Exchange first = ReadAin(s.port(), 2);
    EXPECT_EQ(first.status, c.first_status) << c.name;
    const Exchange second = ReadAin(s.port(), 1);
    EXPECT_EQ(second.status, StatusOk) << c.name;
    EXPECT_EQ(second.value, c.second_value) << c.name;
    EXPECT_EQ(second.took_ms, c.second_took_ms) << c.name;
    EXPECT_EQ(s.line().written().size(), 2u) << c.name;
  }
}

TEST(LateReplyGuard, IdleInputStartsTheQuietTimeAgain) {
  ScriptedPort s;
  Guarded(s);
  s.line().ReplyToNextWrite({});
  EXPECT_EQ(ReadAin(s.port(), 2).status, StatusNoReply);
  // Between polls: the late reply comes 400 ms after the deadline and is
  // taken by the idle caller at once; the guard counts from it.
  const std::uint32_t deadline = s.clock().NowMs();
  s.line().ArriveAt(deadline + 400, Stx("2222") + "OK");
  s.clock().Advance(400);
  EXPECT_TRUE(s.port().TakeIdleInput());
  s.clock().Advance(100);
  s.line().ReplyToNextWrite({{20, Stx("1111") + "OK"}});
  const Exchange second = ReadAin(s.port(), 1);
  EXPECT_EQ(second.value, 1111);
  EXPECT_EQ(second.took_ms, GuardMs - 100 + 20);
}

TEST(LateReplyGuard, NoiseThatNeverStopsEndsTheGuardAtItsCap) {
  ScriptedPort s;
  Guarded(s);
  s.line().ReplyToNextWrite({});
  ReadAin(s.port(), 2);
  const std::uint32_t deadline = s.clock().NowMs();
  for (std::uint32_t t = 10; t < 10 * GuardMs; t += 10) s.line().ArriveAt(deadline + t, "x");
  s.line().ReplyToNextWrite({});
  const Exchange second = ReadAin(s.port(), 1);
  // The guard's cap, then the exchange's own deadline (its reply is noise).
  EXPECT_GE(second.took_ms, GuardCapFactor * GuardMs);
  EXPECT_LE(second.took_ms, GuardCapFactor * GuardMs + 10 + TimeoutMs);
}

}  // namespace
}  // namespace korvane
