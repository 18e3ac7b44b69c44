/*
 * Records line traffic and calls as stamped lines of text. TracingOpener wraps an opener so that
 * each line it opens becomes a TraceLine, which forwards writes and reads to the inner line and
 * reports the bytes to a shared TraceLog. Written, Read, Call and Note all end in Emit, which adds
 * the time and passes the text to the sink under a lock.
 */
#include "korvane/trace.h"

#include <cstdio>
#include <cstdlib>

#include "korvane/result.h"

namespace korvane {

std::string EscapeBytes(std::string_view bytes) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed; without the cast a byte such as 0xF0 could be negative and index
    // outside Hex.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is doubled so that a real one cannot be taken for the start of an escape.
    if (byte == '\\') {
      shown += "\\\\";
    } else if (byte == 0) {
      shown += "\\0";
    } else if (byte < 0x20 || byte >= 0x7f) {
      shown += "\\x";
      shown += Hex[byte >> 4];
      shown += Hex[byte & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

namespace {

// A FILE the log owns (closed with it), or standard error (left open).
struct FileSink {
  FileSink(std::FILE* f, bool own) noexcept : file(f), owned(own) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (owned) std::fclose(file);
  }
  std::FILE* file;
  bool owned;
};

}  // namespace

std::shared_ptr<TraceLog> TraceLog::ToFile(const std::string& path) {
  if (path.empty()) return nullptr;
  std::shared_ptr<FileSink> sink;
  if (path == "-") {
    sink = std::make_shared<FileSink>(stderr, false);
  } else {
#if defined(_WIN32)
    std::FILE* file = std::fopen(path.c_str(), "ab");
#else
    std::FILE* file = std::fopen(path.c_str(), "ae");  // not inherited by the host's children
#endif
    if (file == nullptr) return nullptr;
    // Until the sink exists nothing owns the file, so it is closed here if the allocation throws.
    try {
      sink = std::make_shared<FileSink>(file, true);
    } catch (...) {
      std::fclose(file);
      throw;
    }
  }
  // The captured sink keeps the file open for as long as a copy of this function lives.
  return std::make_shared<TraceLog>([sink](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), sink->file);
    std::fputc('\n', sink->file);
    std::fflush(sink->file);
  });
}

std::shared_ptr<TraceLog> TraceLog::FromEnvironment() {
  const char* path = std::getenv("KORVANE_TRACE");
  if (path == nullptr || path[0] == '\0') return nullptr;
  return ToFile(path);
}

void TraceLog::Emit(std::string_view text) noexcept {
  try {
    // Only differences between stamps have a meaning, as a steady clock is not tied to the time of
    // day. The stamp is taken before the lock, so lines from two threads can appear slightly out
    // of order.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%lld us] ", static_cast<long long>(now));
    std::string line = stamp;
    line += text;
    std::lock_guard<std::mutex> hold(lock_);
    sink_(line);
  } catch (...) {
    // A trace line that cannot be made or written is dropped.
  }
}

void TraceLog::Written(std::string_view bytes, bool ok) noexcept {
  // The text is built before Emit is entered, so its allocations need a try of their own in this
  // noexcept method.
  try {
    Emit("-> " + EscapeBytes(bytes) + (ok ? "" : "  (write failed)"));
  } catch (...) {
  }
}

void TraceLog::Read(std::string_view bytes) noexcept {
  try {
    Emit("<- " + EscapeBytes(bytes));
  } catch (...) {
  }
}

void TraceLog::Call(std::string_view operation, std::int32_t status, std::chrono::microseconds duration) noexcept {
  try {
    std::string text(operation);
    text += ": status " + std::to_string(status) + " (" + std::string(StatusText(status)) + "), " +
            std::to_string(duration.count()) + " us";
    Emit(text);
  } catch (...) {
  }
}

void TraceLog::Note(std::string_view text) noexcept { Emit(text); }

bool TraceLine::Write(std::string_view bytes) {
  const bool written = inner_->Write(bytes);
  log_->Written(bytes, written);
  return written;
}

std::string TraceLine::Read() {
  std::string bytes = inner_->Read();
  // Empty reads are left out, so that polling does not fill the log.
  if (!bytes.empty()) log_->Read(bytes);
  return bytes;
}

std::string TraceLine::ReadWaiting(std::uint32_t count) {
  std::string bytes = inner_->ReadWaiting(count);
  if (!bytes.empty()) log_->Read(bytes);
  return bytes;
}

Port::Opener TracingOpener(Port::Opener inner, std::shared_ptr<TraceLog> log) {
  if (log == nullptr) return inner;
  return [inner = std::move(inner), log = std::move(log)](std::int32_t number, std::int32_t baud,
                                                          std::string* why) -> std::unique_ptr<Line> {
    // A local reason lets the note below give the cause even when the caller passes a null why.
    std::string reason;
    std::unique_ptr<Line> line = inner(number, baud, &reason);
    if (why != nullptr) *why = reason;
    if (!line) {
      log->Note("open of port " + std::to_string(number) + " failed" + (reason.empty() ? "" : ": " + reason));
      return nullptr;
    }
    log->Note("opened port " + std::to_string(number) + " at " + std::to_string(baud) + " baud");
    // The log is shared, not moved out, because the same opener can be called again after a line
    // is lost.
    return std::make_unique<TraceLine>(std::move(line), log);
  };
}

}  // namespace korvane
