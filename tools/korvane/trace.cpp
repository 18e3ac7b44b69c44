/*
 * Wraps a line so that its traffic is logged on the way through: TracingOpener puts a TraceLine
 * around each line it opens, which forwards calls to the inner one and logs bytes by way of
 * ShowBytes.
 */
#include "trace.h"

#include <cstdio>

namespace korvane::cli {

std::string ShowBytes(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    // char may be signed; without the cast, bytes from 0x80 up would compare as negative.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x02) {
      shown += "<STX>";
    } else if (byte == 0x03) {
      shown += "<ETX>";
    } else if (byte == 0x00) {
      shown += "<NUL>";
    } else if (byte < 0x20 || byte >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<0x%02X>", byte);
      shown += hex;
    } else {
      shown += c;
    }
  }
  return shown;
}

TraceLine::TraceLine(std::unique_ptr<u232::Line> inner, std::ostream& log, TimePoint start)
    : inner_(std::move(inner)), log_(log), start_(start) {}

bool TraceLine::Write(std::string_view bytes) {
  // Written before logging, so the stamp shows when the write returned and the note can tell of
  // failure.
  const bool written = inner_->Write(bytes);
  Log("->", bytes, written ? "" : "  (write failed)");
  return written;
}

std::string TraceLine::Read() {
  std::string bytes = inner_->Read();
  // Empty reads leave no entry.
  if (!bytes.empty()) Log("<-", bytes);
  return bytes;
}

void TraceLine::Log(std::string_view direction, std::string_view bytes, std::string_view note) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%6lld ms] ", static_cast<long long>(elapsed));
  log_ << stamp << direction << ' ' << ShowBytes(bytes) << note << '\n';
  // Flushed per entry so the trace is current even if the program dies.
  log_.flush();
}

korvane::Port::Opener TracingOpener(korvane::Port::Opener inner, std::ostream& log, TraceLine::TimePoint start) {
  // The log is held by reference and must outlive the opener and its lines.
  return [inner = std::move(inner), &log, start](std::int32_t number, std::int32_t baud,
                                                std::string* why) -> std::unique_ptr<u232::Line> {
    std::unique_ptr<u232::Line> line = inner(number, baud, why);
    if (!line) return nullptr;
    return std::make_unique<TraceLine>(std::move(line), log, start);
  };
}

}  // namespace korvane::cli
