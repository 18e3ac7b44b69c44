#include "korvane/transaction.h"

#include <algorithm>

#include "korvane/text.h"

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

std::int32_t Exchange(u232::Line& line, Clock& clock, std::uint32_t deadline_ms, std::string_view frame,
                      std::string_view stop_marker, CommandKind kind, const ReplyParser& parser,
                      std::int32_t& address) {
  // A late reply of an earlier exchange must not become this one's reply.
  for (int i = 0; i < MaxStaleReads && !line.Read().empty(); ++i) {
  }

  line.Write(frame);  // a failed write still waits: the line may yet answer

  std::string reply;
  GrowingSearch marker(stop_marker);
  GrowingSearch error(ErrorMarker);
  const std::uint32_t start = clock.NowMs();
  // No reply can be back the moment the frame is out: wait before the first
  // read instead of paying for a read that finds nothing.
  std::uint32_t elapsed = 0;
  bool wait = true;
  for (;;) {
    if (wait) line.WaitBytes(deadline_ms - elapsed + 1);
    std::string chunk = line.Read();
    reply += chunk;
    // Unsigned difference: the wrap of the tick neither shortens nor lengthens the wait.
    elapsed = clock.NowMs() - start;
    if (elapsed > deadline_ms) break;
    if (marker.Found(reply)) break;
    if (error.Found(reply)) break;
    wait = chunk.empty();
  }

  const std::int32_t status = ClassifyReply(reply, kind);
  if (status == StatusOk) {
    if (kind == CommandKind::DataCommand && parser) parser(reply);
  } else {
    address = -1;
  }
  return status;
}

std::int32_t RunCommand(Port& port, std::string_view frame, std::string_view stop_marker, CommandKind kind,
                        const ReplyParser& parser, std::int32_t& address) {
  u232::Line* line = port.EnsurePortOpen();
  if (line == nullptr) return StatusPortNotOpen;
  return Exchange(*line, port.clock(), port.reply_deadline_ms(), frame, stop_marker, kind, parser, address);
}

}  // namespace korvane
