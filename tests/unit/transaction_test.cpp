// SPDX-License-Identifier: MIT
#include "korvane/transaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvane/result.h"
#include "scripted_line.h"

namespace korvane {
namespace {

using testing::Chunk;
using testing::FakeClock;
using testing::ScriptedLine;
using testing::Stx;

// Drives Exchange, ClassifyReply and RunCommand over a scripted serial line and a fake clock, so
// that waits can be asserted to the millisecond. A fixture test queues reply chunks on the line,
// calls Run for one exchange and compares the Outcome it gets back. The chunks have to be queued
// before Run, because the write that sets them off happens inside it. The last tests skip the
// fixture: they classify plain strings, or run a command through a scripted port whose clock
// starts at 1000.
constexpr std::string_view Etx("\x03", 1);

struct Outcome {
  std::int32_t status;
  std::int32_t address;
  std::uint32_t elapsed_ms;
  bool parsed;
  std::string reply_seen;
};

class TransactionTest : public ::testing::Test {
 protected:
  // Makes one exchange and then treats the address as a caller would: it keeps its value unless
  // AddressBecomesInvalid says the status spoils it, and then becomes -1.
  Outcome Run(CommandKind kind, std::string_view marker, std::int32_t address = 7) {
    Outcome out{};
    out.address = address;
    const std::uint32_t start = clock.NowMs();
    const Reply reply = Exchange(*line, clock, ReplyDeadlineMs, {"#7A1$", marker, kind});
    out.status = reply.status;
    if (AddressBecomesInvalid(reply.status)) out.address = -1;
    out.parsed = reply.ok() && kind == CommandKind::DataCommand;  // an operation would take its reading
    out.reply_seen = reply.text;
    // Unsigned subtraction stays right when the tick wraps during the exchange: from 0xFFFFFFFF to
    // 1 gives 2.
    out.elapsed_ms = clock.NowMs() - start;
    return out;
  }

  FakeClock clock;
  // Must stay below clock, which its initializer uses. It is optional so that a test looping over
  // cases can emplace a fresh line.
  std::optional<ScriptedLine> line{std::in_place, clock};
};

// One row of the table: the scripted chunks, how the reply is to be judged, the marker that ends
// the wait, and the expected status.
struct ClassifyCase {
  const char* name;
  std::vector<Chunk> reply;
  CommandKind kind;
  std::string marker;
  std::int32_t status;
};

TEST_F(TransactionTest, ClassifiesEachReplyShape) {
  // The rows fix an order of precedence. The success shape is looked for first, then "ER", then
  // whether there were bytes at all. A data command needs both STX and ETX, in either order, while
  // an ack command needs "OK" somewhere in the text. So "EROK" passes as an ack, and a bare "OK"
  // fails for a data command.
  const ClassifyCase cases[] = {
      {"data block then OK", {{5, Stx("0512") + "OK"}}, CommandKind::DataCommand, "OK", StatusOk},
      {"ack", {{5, "OK"}}, CommandKind::AckCommand, "OK", StatusOk},
      {"ack inside noise", {{5, "xxOKxx"}}, CommandKind::AckCommand, "OK", StatusOk},
      {"data block without OK, ETX marker", {{5, Stx("1")}}, CommandKind::DataCommand, std::string(Etx), StatusOk},
      {"ETX before STX counts",
       {{5,
         "\x03"
         "ab\x02"}},
       CommandKind::DataCommand,
       std::string(Etx),
       StatusOk},
      {"ER", {{5, "ER"}}, CommandKind::AckCommand, "OK", StatusModuleError},
      {"ER and data block: the block wins",
       {{5, "ER" + Stx("1")}},
       CommandKind::DataCommand,
       std::string(Etx),
       StatusOk},
      {"ER and OK: OK wins", {{5, "EROK"}}, CommandKind::AckCommand, "OK", StatusOk},
      {"ack for a data command", {{5, "OK"}}, CommandKind::DataCommand, "OK", StatusBadReply},
      {"lower-case ok is no ack", {{5, "ok"}}, CommandKind::AckCommand, "OK", StatusBadReply},
      {"silence", {}, CommandKind::AckCommand, "OK", StatusNoReply},
  };
  for (const ClassifyCase& c : cases) {
    clock.Set(1000);
    // A new line per case, so that chunks left unread by the previous case cannot leak into this
    // one.
    line.emplace(clock);
    line->ReplyToNextWrite(c.reply);
    Outcome out = Run(c.kind, c.marker);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(out.address, c.status == StatusOk ? 7 : -1) << c.name;
    EXPECT_EQ(out.parsed, c.status == StatusOk && c.kind == CommandKind::DataCommand) << c.name;
  }
}

TEST_F(TransactionTest, StopMarkerEndsTheWaitAtOnceAndLeavesLaterBytesQueued) {
  // The marker is complete at 20 ms, so the wait ends there and the chunk due at 50 ms must not
  // show up in the reply.
  line->ReplyToNextWrite({{20, Stx("0512") + "OK"}, {50, "late"}});
  Outcome out = Run(CommandKind::DataCommand, "OK");
  EXPECT_EQ(out.status, StatusOk);
  EXPECT_EQ(out.elapsed_ms, 20u);
  EXPECT_EQ(out.reply_seen, Stx("0512") + "OK");
}

TEST_F(TransactionTest, ErEndsTheWaitAsSoonAsItArrives) {
  // Both delays count from the write, not from the previous chunk, so "ER" is complete at 40 ms
  // and not at 70.
  line->ReplyToNextWrite({{30, "E"}, {40, "R"}});
  Outcome out = Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(out.status, StatusModuleError);
  EXPECT_EQ(out.address, -1);
  EXPECT_EQ(out.elapsed_ms, 40u);
}

TEST_F(TransactionTest, SilenceWaitsTheFullDeadline) {
  Outcome out = Run(CommandKind::DataCommand, "OK");
  EXPECT_EQ(out.status, StatusNoReply);
  EXPECT_EQ(out.address, -1);
  // The wait ends when the elapsed time exceeds the deadline, not when it reaches it, hence the
  // extra millisecond.
  EXPECT_EQ(out.elapsed_ms, ReplyDeadlineMs + 1);  // "more than 3000 ms"
  EXPECT_FALSE(out.parsed);
}

TEST_F(TransactionTest, TheWaitIsTheSameWhereverTheTickStands) {
  // Besides zero, these ticks sit on both sides of the sign bit and near the wrap. From 0xFFFFFFFF
  // - 3000 the tick reaches its maximum at exactly 3000 ms and wraps on the last step; from
  // 0xFFFFFFFF - 1500 it wraps halfway through.
  const std::uint32_t starts[] = {0, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu - 3000u, 0xFFFFFFFFu - 1500u, 0xFFFFFFFFu};
  for (std::uint32_t start : starts) {
    clock.Set(start);
    line.emplace(clock);
    EXPECT_EQ(Run(CommandKind::AckCommand, "OK").elapsed_ms, ReplyDeadlineMs + 1) << start;
    // A reply just before the deadline still counts, across the wrap too.
    clock.Set(start);
    line.emplace(clock);
    line->ReplyToNextWrite({{2999, "OK"}});
    Outcome out = Run(CommandKind::AckCommand, "OK");
    EXPECT_EQ(out.status, StatusOk) << start;
    EXPECT_EQ(out.elapsed_ms, 2999u) << start;
  }
}

TEST_F(TransactionTest, BytesWithoutTheSuccessShapeAreABadReplyAfterTheWait) {
  // Holds neither the marker nor "ER", so nothing ends the wait early, and the text is judged once
  // time is up.
  line->ReplyToNextWrite({{10, "garbage"}});
  Outcome out = Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(out.status, StatusBadReply);
  EXPECT_EQ(out.address, -1);
  EXPECT_EQ(out.elapsed_ms, ReplyDeadlineMs + 1);
}

TEST_F(TransactionTest, OkBeforeTheDataBlockEndsTheWaitAndFails) {
  // The poll that brings OK ends the wait before the data block has arrived.
  line->ReplyToNextWrite({{10, "OK"}, {20, Stx("0512")}});
  Outcome out = Run(CommandKind::DataCommand, "OK");
  // The text is just "OK" at 10 ms. Without STX and ETX it is no data reply, and the block due at
  // 20 ms is not waited for.
  EXPECT_EQ(out.status, StatusBadReply);
  EXPECT_EQ(out.elapsed_ms, 10u);
}

TEST_F(TransactionTest, DataBlockWithoutOkSucceedsOnlyAfterTheFullWait) {
  line->ReplyToNextWrite({{10, Stx("0512")}});
  Outcome out = Run(CommandKind::DataCommand, "OK");
  // The marker decides when the wait stops, not whether the reply is good. "OK" never comes, so
  // the wait runs out, yet the block satisfies the data shape.
  EXPECT_EQ(out.status, StatusOk);
  EXPECT_EQ(out.elapsed_ms, ReplyDeadlineMs + 1);
}

TEST_F(TransactionTest, AReplySplitAtAnyByteGivesTheSameResult) {
  const std::string whole = Stx("0512") + "OK";
  for (std::size_t a = 1; a < whole.size(); ++a) {
    // With b equal to a the middle chunk is empty, which must do no harm. As b stays below the
    // size, the final "K" comes with the third chunk, so the marker cannot be complete before the
    // whole reply is in.
    for (std::size_t b = a; b < whole.size(); ++b) {
      clock.Set(1000);
      line.emplace(clock);
      line->ReplyToNextWrite({{1, whole.substr(0, a)}, {2, whole.substr(a, b - a)}, {3, whole.substr(b)}});
      Outcome out = Run(CommandKind::DataCommand, "OK");
      EXPECT_EQ(out.status, StatusOk) << a << "," << b;
      EXPECT_EQ(out.reply_seen, whole) << a << "," << b;
    }
  }
}

TEST_F(TransactionTest, MarkerSplitAcrossChunksIsFound) {
  // Neither chunk holds "OK" alone, so the search has to cover the joined text.
  line->ReplyToNextWrite({{1, "xxO"}, {2, "K"}});
  Outcome out = Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(out.status, StatusOk);
  EXPECT_EQ(out.elapsed_ms, 2u);
}

TEST_F(TransactionTest, AFailedWriteStillRunsTheFullWait) {
  line->FailWrites();
  Outcome out = Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(out.status, StatusNoReply);
  EXPECT_EQ(out.elapsed_ms, ReplyDeadlineMs + 1);
  // The failed attempt is recorded once: the frame is not sent again during the wait.
  ASSERT_EQ(line->written().size(), 1u);
}

TEST_F(TransactionTest, SendsTheFrameExactlyOnce) {
  line->ReplyToNextWrite({{1, "OK"}});
  Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(line->written(), std::vector<std::string>{"#7A1$"});
}

TEST_F(TransactionTest, StaleInputIsDiscardedBeforeTheFrame) {
  // A late reply of an earlier exchange is waiting when this one starts.
  line->Preload(Stx("9999") + "OK");
  // If the preloaded reply were not dropped, its "OK" would end the wait before 15 ms and "9999"
  // would show in the text.
  line->ReplyToNextWrite({{15, Stx("0512") + "OK"}});
  Outcome out = Run(CommandKind::DataCommand, "OK");
  EXPECT_EQ(out.status, StatusOk);
  EXPECT_EQ(out.reply_seen, Stx("0512") + "OK");
  EXPECT_EQ(out.elapsed_ms, 15u);
}

TEST_F(TransactionTest, StaleErrorDoesNotEndTheNextWait) {
  // Left in the buffer, this would turn the good reply below into StatusModuleError.
  line->Preload("ER");
  line->ReplyToNextWrite({{15, "OK"}});
  EXPECT_EQ(Run(CommandKind::AckCommand, "OK").status, StatusOk);
}

TEST_F(TransactionTest, ZeroBytesStayInTheReply) {
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // be empty.
  line->ReplyToNextWrite({{5, std::string("\0OK", 3)}});
  EXPECT_EQ(Run(CommandKind::AckCommand, "OK").status, StatusOk);
}

TEST_F(TransactionTest, ErrorMarkerIsCaseSensitive) {
  line->ReplyToNextWrite({{5, "er"}});
  Outcome out = Run(CommandKind::AckCommand, "OK");
  EXPECT_EQ(out.status, StatusBadReply);
  EXPECT_EQ(out.elapsed_ms, ReplyDeadlineMs + 1);
}

// A reply far longer than any module sends: the text keeps only its last
// MaxReplyBytes, and what was dropped still counts for the status, markers
// split across chunks included.
TEST_F(TransactionTest, ALongReplyKeepsItsTailAndTheStatusOfTheWhole) {
  // 'U' occurs in none of the markers, so the noise cannot affect the status. Three chunks of it
  // make about 120 KB per case.
  const std::string noise(40 * 1024, 'U');
  const struct {
    const char* name;
    std::vector<Chunk> reply;
    CommandKind kind;
    std::string marker;
    std::int32_t status;
    std::string tail;  // what the kept text ends with
  } cases[] = {
      {"OK split after the noise",
       {{5, noise}, {6, noise + "O"}, {7, "K"}},
       CommandKind::AckCommand,
       "OK",
       StatusOk,
       noise.substr(0, 8) + "OK"},
      {"STX in the dropped part, ETX at the end",
       {{5, "\x02" + noise}, {6, noise}, {7, noise + "\x03"}},
       CommandKind::DataCommand,
       std::string(Etx),
       StatusOk,
       "UU\x03"},
      {"ER split after the noise",
       {{5, noise}, {6, noise + "E"}, {7, "R"}},
       CommandKind::AckCommand,
       "OK",
       StatusModuleError,
       "UER"},
      {"noise alone", {{5, noise}, {6, noise}, {7, noise}}, CommandKind::AckCommand, "OK", StatusBadReply, "UUU"},
  };
  for (const auto& c : cases) {
    clock.Set(1000);
    line.emplace(clock);
    line->ReplyToNextWrite(c.reply);
    const Outcome out = Run(c.kind, c.marker);
    EXPECT_EQ(out.status, c.status) << c.name;
    // Just an upper bound, since the exact cut is left open; the tail check below shows that the
    // newest bytes are the ones kept.
    EXPECT_LE(out.reply_seen.size(), MaxReplyBytes) << c.name;
    EXPECT_TRUE(out.reply_seen.ends_with(c.tail)) << c.name;
  }
}

// Checks the precedence without a line or clock: "OKER" is a good ack although it contains "ER",
// and a lone STX is a bad reply because ETX is missing.
TEST(ClassifyReply, FollowsTheOrderOfTheTests) {
  EXPECT_EQ(ClassifyReply("", CommandKind::AckCommand), StatusNoReply);
  EXPECT_EQ(ClassifyReply("", CommandKind::DataCommand), StatusNoReply);
  EXPECT_EQ(ClassifyReply("?", CommandKind::DataCommand), StatusBadReply);
  EXPECT_EQ(ClassifyReply("xERx", CommandKind::DataCommand), StatusModuleError);
  EXPECT_EQ(ClassifyReply("\x02", CommandKind::DataCommand), StatusBadReply);
  EXPECT_EQ(ClassifyReply("\x03\x02", CommandKind::DataCommand), StatusOk);
  EXPECT_EQ(ClassifyReply("OKER", CommandKind::AckCommand), StatusOk);
}

TEST(RunCommand, PortThatCannotOpenSendsNothingAndKeepsTheAddress) {
  testing::ScriptedPort scripted;
  scripted.SetOpenable(false);
  const Reply reply = RunCommand(scripted.port(), {"#5E1$", EtxMarker, CommandKind::DataCommand});
  EXPECT_EQ(reply.status, StatusPortNotOpen);
  EXPECT_FALSE(AddressBecomesInvalid(reply.status));
  EXPECT_TRUE(reply.text.empty());
  EXPECT_TRUE(scripted.line().written().empty());
  // The clock has not moved from its start, so a failed open costs no reply wait.
  EXPECT_EQ(scripted.clock().NowMs(), 1000u);  // returns at once
}

TEST(RunCommand, UsesThePortsDeadline) {
  testing::ScriptedPort scripted;
  scripted.port().set_reply_deadline_ms(100);
  EXPECT_EQ(RunCommand(scripted.port(), {"#5E1$", EtxMarker, CommandKind::DataCommand}).status, StatusNoReply);
  // No reply is scripted, so the wait runs past the port's own 100 ms and ends at 101.
  EXPECT_EQ(scripted.clock().NowMs(), 1000u + 101u);
}

}  // namespace
}  // namespace korvane
