// SPDX-License-Identifier: MIT
#include "korvane/transaction.h"

#include <algorithm>

#include "korvane/result.h"
#include "korvane/text.h"
#include "os/ticks.h"

namespace korvane {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Looks for a marker in a stream of chunks, an occurrence split between two
// chunks included, without keeping the stream: only the last few bytes of
// what it saw.
class StreamSearch {
 public:
  explicit StreamSearch(std::string_view needle) : needle_(needle) {}
  bool Feed(std::string_view chunk) {
    if (found_ || needle_.empty() || chunk.empty()) return found_;
    std::string joined = tail_;
    joined.append(chunk.substr(0, needle_.size() - 1 < chunk.size() ? needle_.size() - 1 : chunk.size()));
    found_ = joined.find(needle_) != std::string::npos || chunk.find(needle_) != std::string_view::npos;
    const std::size_t keep = needle_.size() - 1;
    if (chunk.size() >= keep) {
      tail_.assign(chunk.substr(chunk.size() - keep));
    } else {
      tail_.append(chunk);
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
    return found_;
  }
  bool found() const noexcept { return found_; }

 private:
  std::string_view needle_;
  std::string tail_;
  bool found_ = false;
};

// Writes the frame and collects the reply (the line already checked).
Reply Collect(Line& line, Clock& clock, std::uint32_t deadline_ms, const Command& command);

}  // namespace

Status ClassifyReply(std::string_view reply, CommandKind kind) {
  Status status = StatusBadReply;
  if (Contains(reply, ErrorMarker)) status = StatusModuleError;
  if (reply.empty()) status = StatusNoReply;
  bool success = kind == CommandKind::DataCommand
                     ? reply.find(STX) != std::string_view::npos && reply.find(ETX) != std::string_view::npos
                     : Contains(reply, OkMarker);
  return success ? StatusOk : status;
}

Reply Exchange(Line& line, Clock& clock, std::uint32_t deadline_ms, const Command& command) {
  // Input already waiting (a late reply of an earlier exchange) must not
  // become this one's reply.
  line.DiscardInput();
  return Collect(line, clock, deadline_ms, command);
}

namespace {

Reply Collect(Line& line, Clock& clock, std::uint32_t deadline_ms, const Command& command) {
  // A write that holds until the frame is on the wire counts against the
  // reply's time; otherwise the time starts once the frame is handed over.
  const bool write_holds = line.WriteWaitsForTheWire();
  const std::uint32_t before_write = write_holds ? clock.NowMs() : 0;
  line.Write(command.frame);  // a failed write still waits: the line may yet answer

  // The text keeps the last MaxReplyBytes (the reply that ends a flood);
  // what came before is dropped, but was looked at for the markers, so that
  // a flood costs no memory and the status is the one the whole reply calls
  // for.
  Reply reply;
  StreamSearch marker(command.stop_marker);
  StreamSearch error(ErrorMarker);
  StreamSearch ok(OkMarker);
  StreamSearch stx(std::string_view(&STX, 1));
  StreamSearch etx(EtxMarker);
  bool dropped = false;
  const ticks::Deadline deadline(write_holds ? before_write : clock.NowMs(), deadline_ms);
  // No reply can be back the moment the frame is out: wait before the first
  // read instead of paying for a read that finds nothing. The count the wait
  // saw is read as it is, without asking the line again.
  std::uint32_t left = deadline.UntilExpired(write_holds ? clock.NowMs() : deadline.start());
  bool wait = true;
  for (;;) {
    const std::uint32_t waiting = wait ? line.WaitBytes(left) : line.BytesWaiting();
    std::string chunk;
    if (waiting > 0) chunk = line.ReadWaiting(waiting);
    reply.text += chunk;
    if (reply.text.size() > 2 * MaxReplyBytes) {
      // Dropped in steps of at least MaxReplyBytes, so that a flood is not
      // moved through the text byte by byte.
      reply.text.erase(0, reply.text.size() - MaxReplyBytes);
      dropped = true;
    }
    const bool at_marker = marker.Feed(chunk);
    const bool at_error = error.Feed(chunk);
    ok.Feed(chunk);
    stx.Feed(chunk);
    etx.Feed(chunk);
    const std::uint32_t now = clock.NowMs();
    if (at_marker || at_error) break;
    if (deadline.Expired(now)) {
      reply.at_deadline = true;
      break;
    }
    left = deadline.UntilExpired(now);
    wait = chunk.empty();
  }

  if (reply.text.size() > MaxReplyBytes) {
    reply.text.erase(0, reply.text.size() - MaxReplyBytes);
    dropped = true;
  }
  if (!dropped) {
    reply.status = ClassifyReply(reply.text, command.kind);
  } else {
    // What ClassifyReply finds in a text, from the markers of the whole reply.
    reply.status = error.found() ? StatusModuleError : StatusBadReply;
    const bool success = command.kind == CommandKind::DataCommand ? stx.found() && etx.found() : ok.found();
    if (success) reply.status = StatusOk;
  }
  return reply;
}

}  // namespace

Reply RunCommand(Port& port, const Command& command) {
  Line* line = port.EnsurePortOpen();
  if (line == nullptr) return Reply{StatusPortNotOpen, {}};
  // A line that went away while it was idle (a hang-up, a server that closed
  // an idle connection) is opened again before the frame, not after a call
  // that waited out its deadline for nothing.
  port.SettleLine();
  if (!line->DiscardInput()) {
    line = port.ReopenPort();
    if (line == nullptr || !line->DiscardInput()) return Reply{StatusPortNotOpen, {}};
  }
  Reply reply = Collect(*line, port.clock(), port.reply_deadline_ms(), command);
  port.ExchangeEnded(reply.at_deadline && !reply.ok());
  return reply;
}

OpResult Perform(Port& port, const Operation& operation, const OpArguments& arguments, bool check) {
  OpResult result;
  result.values.fill(operation.failure_value);
  if (check && !operation.refusal(arguments).empty()) {
    result.status = StatusInvalidArgument;
    return result;
  }
  const Reply reply = RunCommand(port, {operation.frame(arguments), operation.stop_marker, operation.kind});
  result.status = reply.status;
  if (reply.ok() && operation.parse != nullptr) operation.parse(reply.text, result.values);
  return result;
}

}  // namespace korvane
