#include "korvane/transaction.h"

#include <algorithm>

#include "korvane/text.h"
#include "u232/deadline.h"

namespace korvane {

namespace {

constexpr std::string_view ErrorMarker = "ER";

// At most this many reads of stale input before a frame, so that a line that
// never stops talking cannot hold the call before its deadline even starts.
constexpr int MaxStaleReads = 64;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Searches only the part of a growing text that can hold a new occurrence.
class GrowingSearch {
 public:
  explicit GrowingSearch(std::string_view needle) : needle_(needle) {}
  bool Found(std::string_view text) {
    if (!found_ && !needle_.empty()) {
      std::size_t from = checked_ >= needle_.size() ? checked_ - (needle_.size() - 1) : 0;
      found_ = text.find(needle_, from) != std::string_view::npos;
      checked_ = text.size();
    }
    return found_;
  }

 private:
  std::string_view needle_;
  std::size_t checked_ = 0;
  bool found_ = false;
};

}  // namespace

std::string CommandFrame(std::int32_t address, char letter, std::initializer_list<std::string_view> fields) {
  std::string frame = "#";
  frame += FormatNumberText(address);
  frame += letter;
  for (std::string_view field : fields) frame += field;
  frame += '$';
  return frame;
}

std::int32_t ClassifyReply(std::string_view reply, CommandKind kind) {
  std::int32_t status = StatusBadReply;
  if (Contains(reply, ErrorMarker)) status = StatusModuleError;
  if (reply.empty()) status = StatusNoReply;
  bool success = kind == CommandKind::DataCommand
                     ? reply.find(STX) != std::string_view::npos && reply.find(ETX) != std::string_view::npos
                     : Contains(reply, "OK");
  return success ? StatusOk : status;
}

Reply Exchange(Line& line, Clock& clock, std::uint32_t deadline_ms, const Command& command) {
  // A late reply of an earlier exchange must not become this one's reply.
  for (int i = 0; i < MaxStaleReads; ++i) {
    const std::uint32_t stale = line.BytesWaiting();
    if (stale == 0 || line.ReadWaiting(stale).empty()) break;
  }

  line.Write(command.frame);  // a failed write still waits: the line may yet answer

  Reply reply;
  GrowingSearch marker(command.stop_marker);
  GrowingSearch error(ErrorMarker);
  const u232::Deadline deadline(clock.NowMs(), deadline_ms);
  // No reply can be back the moment the frame is out: wait before the first
  // read instead of paying for a read that finds nothing. The count the wait
  // saw is read as it is, without asking the line again.
  std::uint32_t left = deadline.Remaining(deadline.start());
  bool wait = true;
  for (;;) {
    const std::uint32_t waiting = wait ? line.WaitBytes(left) : line.BytesWaiting();
    const std::size_t before = reply.text.size();
    if (waiting > 0) reply.text += line.ReadWaiting(waiting);
    const std::uint32_t now = clock.NowMs();
    if (deadline.Expired(now)) break;
    if (marker.Found(reply.text)) break;
    if (error.Found(reply.text)) break;
    left = deadline.Remaining(now);
    wait = reply.text.size() == before;
  }

  reply.status = ClassifyReply(reply.text, command.kind);
  return reply;
}

Reply RunCommand(Port& port, const Command& command) {
  Line* line = port.EnsurePortOpen();
  if (line == nullptr) return Reply{StatusPortNotOpen, {}};
  return Exchange(*line, port.clock(), port.reply_deadline_ms(), command);
}

}  // namespace korvane
