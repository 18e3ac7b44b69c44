// SPDX-License-Identifier: MIT
// The eight channel operations on arbitrary replies: bytes in arbitrary
// chunks at arbitrary delays on the scripted line, stale input before the
// frame, now and then a frame the line fails to write, any start of the
// millisecond tick (its wrap included) and any reply deadline. Each run is
// held to a model of the transaction:
//  - the status is 0, -1, -3 or -4, and is what the reply text says;
//  - the reply is the bytes that arrived after the frame, whole chunks in
//    arrival order, stale input never among them;
//  - the wait stops at the first chunk that holds the stop marker or "ER",
//    otherwise only after the deadline, and never later than deadline + 1;
//  - outputs change only on status 0, and then hold the reference reading of
//    the reply; ADIn's value is -1.0 otherwise; the address becomes -1
//    exactly on -1, -3 and -4.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "korvane/korvane.hpp"
#include "operations.h"
#include "reference.h"
#include "scripted_line.h"

namespace {

using korvane::fuzz::ReferenceParseInt;
using korvane::testing::Chunk;
using korvane::testing::FailedReadings;
using korvane::testing::FakeClock;
using korvane::testing::Op;
using korvane::testing::ReadsData;
using korvane::testing::ScriptedLine;
using korvane::testing::StopMarker;

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// What the transaction did on the line: the frame, the tick it went out at and
// every chunk read after it.
struct Record {
  std::vector<std::string> frames;
  std::uint32_t sent_at = 0;
  std::vector<std::string> reads;
};

class RecordingLine final : public korvane::Line {
 public:
  RecordingLine(ScriptedLine& line, FakeClock& clock, Record& record) : line_(line), clock_(clock), record_(record) {}
  bool Write(std::string_view bytes) override {
    record_.frames.emplace_back(bytes);
    record_.sent_at = clock_.NowMs();
    return line_.Write(bytes);
  }
  std::uint32_t BytesWaiting() override { return line_.BytesWaiting(); }
  std::string Read() override { return Keep(line_.Read()); }
  std::string ReadWaiting(std::uint32_t count) override { return Keep(line_.ReadWaiting(count)); }
  std::uint32_t WaitBytes(std::uint32_t ms) override { return line_.WaitBytes(ms); }

 private:
  std::string Keep(std::string chunk) {
    if (!record_.frames.empty()) record_.reads.push_back(chunk);
    return chunk;
  }

  ScriptedLine& line_;
  FakeClock& clock_;
  Record& record_;
};

std::string_view AfterStx(std::string_view reply) {
  const std::size_t stx = reply.find('\x02');
  return stx == std::string_view::npos ? std::string_view() : reply.substr(stx + 1);
}

// The status the reply text calls for.
std::int32_t ReferenceStatus(std::string_view reply, Op op) {
  const bool success = ReadsData(op) ? Has(reply, "\x02") && Has(reply, "\x03") : Has(reply, "OK");
  if (success) return StatusOk;
  if (Has(reply, "ER")) return StatusModuleError;
  return reply.empty() ? StatusNoReply : StatusBadReply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Op op = korvane::testing::AllOps[in.ConsumeIntegralInRange<int>(0, korvane::testing::OpCount - 1)];
  const auto start = in.ConsumeIntegral<std::uint32_t>();
  const auto deadline = in.ConsumeIntegralInRange<std::uint32_t>(0, 4000);
  const auto address_in = in.ConsumeIntegral<std::int32_t>();
  const auto channel = in.ConsumeIntegralInRange<std::int32_t>(-20, 40);
  const bool write_fails = in.ConsumeIntegralInRange<int>(0, 15) == 0;  // the line may still answer
  const std::string stale = in.ConsumeRandomLengthString(64);
  std::vector<Chunk> chunks;
  while (in.remaining_bytes() > 0 && chunks.size() < 32) {
    const auto delay = in.ConsumeIntegralInRange<std::uint32_t>(0, 5000);
    chunks.push_back({delay, in.ConsumeRandomLengthString(256)});
  }

  FakeClock clock(start);
  ScriptedLine line(clock);
  line.Preload(stale);
  if (write_fails) line.FailWrites();
  line.ReplyToNextWrite(chunks);
  Record record;
  korvane::Port port(
      [&](std::int32_t, std::int32_t, std::string*) { return std::make_unique<RecordingLine>(line, clock, record); },
      clock, deadline);

  // The operations return their result; what a caller of the C interface
  // holds afterwards follows from it the way the C interface makes it so.
  korvane::testing::Arguments arguments{
      .address = address_in, .channel = channel, .value = static_cast<float>(channel) * 1.5f, .state = channel & 1};
  // Arguments whose frame a module would misread go nowhere; the exchange is
  // then run with a channel every operation takes (the script is still unused).
  if (!korvane::testing::Refusal(op, arguments).empty()) {
    const korvane::testing::Outcome refused = korvane::testing::CallCore(port, op, arguments);
    FUZZ_CHECK(refused.status == korvane::StatusInvalidArgument, "status %d for refused arguments", refused.status);
    FUZZ_CHECK(record.frames.empty(), "%zu frames written for refused arguments", record.frames.size());
    FUZZ_CHECK(refused.address == address_in, "address %d after refused arguments", refused.address);
    arguments.channel = (channel % 10 + 10) % 10;
  }
  const korvane::testing::Outcome out = korvane::testing::CallCore(port, op, arguments);
  const std::int32_t status = out.status;

  FUZZ_CHECK(status == StatusOk || status == StatusBadReply || status == StatusModuleError || status == StatusNoReply,
             "status %d", status);
  FUZZ_CHECK(record.frames.size() == 1, "%zu frames written", record.frames.size());

  // The reply: whole chunks in the order they arrive (ties in script order).
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Chunk& a, const Chunk& b) { return a.delay_ms < b.delay_ms; });
  std::string arrived;
  for (const Chunk& c : chunks) arrived += c.bytes;
  std::string reply;
  for (const std::string& r : record.reads) reply += r;
  FUZZ_CHECK(std::string_view(arrived).starts_with(reply), "the reply of %zu bytes is not what arrived after the frame",
             reply.size());

  // Where the wait stopped.
  const std::uint32_t waited = clock.NowMs() - record.sent_at;
  FUZZ_CHECK(waited <= deadline + 1, "waited %u ms with a deadline of %u", waited, deadline);
  auto done = [&](std::string_view text) { return Has(text, StopMarker(op)) || Has(text, "ER"); };
  if (done(reply)) {
    std::size_t last = record.reads.size();
    while (last > 0 && record.reads[last - 1].empty()) --last;
    const std::string_view before = std::string_view(reply).substr(0, reply.size() - record.reads[last - 1].size());
    FUZZ_CHECK(!done(before) || waited > deadline, "read on after the reply was complete");
  } else {
    FUZZ_CHECK(waited > deadline, "gave up after %u ms of %u with the reply incomplete", waited, deadline);
  }

  const std::int32_t want = ReferenceStatus(reply, op);
  FUZZ_CHECK(status == want, "status %d, the reply calls for %d", status, want);
  FUZZ_CHECK(status == korvane::ClassifyReply(
                           reply, ReadsData(op) ? korvane::CommandKind::DataCommand : korvane::CommandKind::AckCommand),
             "ClassifyReply disagrees with the exchange");
  FUZZ_CHECK(out.address == (status == StatusOk ? address_in : -1), "address %d after status %d", out.address, status);

  // Outputs.
  const std::string_view data_block = AfterStx(reply);
  auto field4 = [&](std::size_t i) {
    return i * 4 < data_block.size() ? data_block.substr(i * 4, 4) : std::string_view();
  };
  std::vector<double> expected = FailedReadings(op);
  if (status == StatusOk) {
    switch (op) {
      case Op::ADIn:
        expected = {static_cast<double>(ReferenceParseInt(field4(0), -1))};
        break;
      case Op::AD8In:
        for (std::size_t i = 0; i < 8; ++i) expected[i] = ReferenceParseInt(field4(i), -1);
        break;
      case Op::DigIn:
      case Op::DigInExt:
        expected = {static_cast<double>(ReferenceParseInt(data_block.substr(0, 1), 0))};
        break;
      case Op::Dig4In:
      case Op::Dig16In: {
        const std::size_t etx = data_block.find('\x03');
        const std::string_view word = etx == std::string_view::npos ? std::string_view() : data_block.substr(0, etx);
        expected = {static_cast<double>(ReferenceParseInt(word, 0))};
        break;
      }
      case Op::DAOut:
      case Op::DigOut:
        break;
    }
  }
  FUZZ_CHECK(out.readings.size() == expected.size(), "%zu readings, want %zu", out.readings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(out.readings[i] == expected[i], "%s reading %zu is %g, want %g", korvane::testing::Name(op), i,
               out.readings[i], expected[i]);
  }
  return 0;
}
