// SPDX-License-Identifier: MIT
#include "korvane/lines/trace.h"

#if !defined(_WIN32)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>

#include "korvane/lines/line_url.h"
#include "os/descriptors.h"
#include "os/serial_port.h"

namespace korvane {

std::string EscapeBytes(std::string_view bytes) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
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

#if defined(_WIN32)

// A FILE the log owns (closed with it), or standard error (left open).
struct FileSink {
  FileSink(std::FILE* f, bool own) noexcept : file(f), owned(own) {}
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() {
    if (owned) std::fclose(file);
  }
  bool Is(const std::string&) const { return false; }  // a COM port is never a file the trace can name
  void Write(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }
  std::FILE* file;
  bool owned;
};

std::shared_ptr<FileSink> OpenSink(const std::string& path) {
  if (path == "-") return std::make_shared<FileSink>(stderr, false);
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return nullptr;
  try {
    return std::make_shared<FileSink>(file, true);
  } catch (...) {
    std::fclose(file);
    throw;
  }
}

#else

// A descriptor of the log's own, above the standard streams, that never
// blocks: the trace file opened non-blocking, or for standard error a
// descriptor of its own on the same pipe, FIFO or terminal opened
// non-blocking (the host's descriptor 2 keeps its flags); a socket is sent
// to without waiting, a regular file is written as it is. Only where no
// such descriptor can be had is standard error written after poll says
// there is room, the line then short enough to fit (MaxTraceLineBytes is
// below a pipe's atomic write). What a write cannot take at once is
// dropped and counted; the next line written says how many were.
struct FileSink {
  enum class Way { Write, PollFirst, Send };

  FileSink(int descriptor, Way how) noexcept : fd(descriptor), way(how) {
    ::fstat(fd, &identity);
    pipe = S_ISFIFO(identity.st_mode);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  ~FileSink() { ::close(fd); }

  // True when `path` names the file or device this sink writes to.
  bool Is(const std::string& path) const {
    struct stat other {};
    if (::stat(path.c_str(), &other) != 0) return false;
    if (S_ISCHR(other.st_mode) && S_ISCHR(identity.st_mode)) return other.st_rdev == identity.st_rdev;
    return other.st_dev == identity.st_dev && other.st_ino == identity.st_ino;
  }

  void Write(std::string_view line) {
    std::string text;
    if (broken) text += '\n';  // the line cut short before ends here
    text += line;
    if (dropped > 0) {
      // After the timestamp, so that every line still starts with one.
      const std::size_t stamp = line.find("] ");
      text.insert(text.size() - line.size() + (stamp == std::string_view::npos ? 0 : stamp + 2),
                  "(" + std::to_string(dropped) + " trace lines dropped) ");
    }
    text += '\n';
    if (way == Way::PollFirst) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
        ++dropped;
        return;
      }
    }
    const ssize_t written = way == Way::Send ? SendNow(text) : pipe ? WriteToPipe(text) : WriteOnce(text);
    if (written <= 0) {
      ++dropped;
      return;
    }
    broken = static_cast<std::size_t>(written) < text.size();
    dropped = broken ? 1 : 0;
  }

  ssize_t WriteOnce(std::string_view text) const {
    ssize_t written;
    do {
      written = ::write(fd, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    return written;
  }

  ssize_t SendNow(std::string_view text) const {
    ssize_t sent;
    do {
      sent = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }

  // A pipe whose reader went away answers a write with SIGPIPE, which would
  // end the host: the signal is held back on this thread for the write, and
  // one it raised is taken before it is let through again.
  ssize_t WriteToPipe(std::string_view text) const {
    sigset_t only_pipe;
    sigset_t before;
    sigemptyset(&only_pipe);
    sigaddset(&only_pipe, SIGPIPE);
    if (::pthread_sigmask(SIG_BLOCK, &only_pipe, &before) != 0) return -1;
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = WriteOnce(text);
    if (written < 0 && errno == EPIPE && !was_pending) {
      const timespec now{0, 0};
      while (::sigtimedwait(&only_pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
  }

  int fd;
  Way way;
  struct stat identity {};
  bool pipe = false;
  bool broken = false;
  std::uint64_t dropped = 0;
};

// Standard error on a descriptor of the log's own (see FileSink); -1 when
// the host has none.
int OpenStandardError(FileSink::Way* way) {
  struct stat info {};
  if (::fstat(2, &info) != 0) return -1;
  *way = S_ISSOCK(info.st_mode) ? FileSink::Way::Send : FileSink::Way::Write;
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    // A pipe, a FIFO or a terminal opened anew: a file description of the
    // log's own, whose O_NONBLOCK the host never sees.
    const int own =
        fds::AboveStandardStreams(::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own >= 0) return own;
    *way = FileSink::Way::PollFirst;
  }
  return ::fcntl(2, F_DUPFD_CLOEXEC, 3);
}

std::shared_ptr<FileSink> OpenSink(const std::string& path) {
  int fd;
  FileSink::Way way = FileSink::Way::Write;
  if (path == "-") {
    fd = OpenStandardError(&way);
  } else {
    // O_NONBLOCK: a FIFO nobody reads fails the open with ENXIO (no trace)
    // instead of holding it, and a reader that stops draining makes lines
    // drop instead of calls stall.
    fd = fds::AboveStandardStreams(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) way = FileSink::Way::Send;
  }
  if (fd < 0) return nullptr;
  try {
    return std::make_shared<FileSink>(fd, way);
  } catch (...) {
    ::close(fd);
    throw;
  }
}

#endif

// `reason` without a leading "name: " that repeats the name already said.
std::string_view WithoutName(std::string_view reason, std::string_view name) {
  if (!name.empty() && reason.size() > name.size() + 2 && reason.substr(0, name.size()) == name &&
      reason.substr(name.size(), 2) == ": ")
    reason.remove_prefix(name.size() + 2);
  return reason;
}

}  // namespace

namespace {

// `sink` as the log's sink and destination.
void Route(const std::shared_ptr<FileSink>& sink, TraceLog::Sink& to, TraceLog::Destination& is) {
  to = [sink](std::string_view line) { sink->Write(line); };
  is = [sink](const std::string& device) { return sink->Is(device); };
}

}  // namespace

std::shared_ptr<TraceLog> TraceLog::ToFile(const std::string& path) {
  if (path.empty()) return nullptr;
  std::shared_ptr<FileSink> sink = OpenSink(path);
  if (sink == nullptr) return nullptr;
  auto log = std::make_shared<TraceLog>(Sink());
  Route(sink, log->sink_, log->destination_);
  log->destination_name_ = path == "-" ? "standard error" : path;
  return log;
}

void TraceLog::KeepOffLine(const std::string& device) noexcept {
  try {
    std::string refused;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!destination_ || !destination_(device)) return;
      refused = destination_name_;
      sink_ = nullptr;
      destination_ = nullptr;
      // The next destination: standard error, unless that is the line too.
      if (refused != "standard error") {
        if (std::shared_ptr<FileSink> err = OpenSink("-"); err != nullptr && !err->Is(device)) {
          Route(err, sink_, destination_);
          destination_name_ = "standard error";
        }
      }
      if (!sink_) return;
    }
    Emit("the trace " + refused + " is " + device + ", the port's own line: tracing to standard error instead");
  } catch (...) {
    // No destination is left, or memory ran out: the trace stays off the line all the same.
  }
}

std::shared_ptr<TraceLog> TraceLog::FromEnvironment() {
  const char* path = std::getenv("KORVANE_TRACE");
  if (path == nullptr || path[0] == '\0') return nullptr;
  return ToFile(path);
}

void TraceLog::Emit(std::string_view text) noexcept {
  try {
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%lld us] ", static_cast<long long>(now));
    std::string line = stamp;
    if (text.size() + line.size() > MaxTraceLineBytes) {
      const std::size_t keep = MaxTraceLineBytes - line.size() - LongLineMarkBytes;
      line += text.substr(0, keep);
      line += " ... (" + std::to_string(text.size() - keep) + " more)";
    } else {
      line += text;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (sink_) sink_(line);
  } catch (...) {
    // A trace line that cannot be made or written is dropped.
  }
}

void TraceLog::Written(std::string_view bytes, bool ok) noexcept {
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

void TraceLog::SetDevice(std::string_view device) noexcept {
  try {
    std::lock_guard<std::mutex> hold(lock_);
    device_.assign(device);
  } catch (...) {
  }
}

void TraceLog::Note(std::string_view text) noexcept { Emit(text); }

std::string TraceLog::Device() {
  std::lock_guard<std::mutex> hold(lock_);
  return device_;
}

bool TraceLine::Write(std::string_view bytes) {
  const bool written = inner_->Write(bytes);
  log_->Written(bytes, written);
  return written;
}

std::string TraceLine::Read() {
  std::string bytes = inner_->Read();
  if (!bytes.empty()) log_->Read(bytes);
  return bytes;
}

std::string TraceLine::ReadWaiting(std::uint32_t count) {
  std::string bytes = inner_->ReadWaiting(count);
  if (!bytes.empty()) log_->Read(bytes);
  return bytes;
}

bool TraceLine::DiscardInput(std::uint32_t* discarded) {
  std::uint32_t taken = 0;
  const bool there = inner_->DiscardInput(&taken);
  if (discarded != nullptr) *discarded = taken;
  if (taken > 0) log_->Note("discarded " + std::to_string(taken) + " bytes that were waiting before the frame");
  if (!there) log_->Note(name_ + " has gone away (hung up or closed); opening it again");
  return there;
}

LineOpener TracingOpener(LineOpener inner, std::shared_ptr<TraceLog> log, std::string device) {
  if (log == nullptr) return inner;
  return [inner = std::move(inner), log = std::move(log), device = std::move(device)](
             std::int32_t number, std::int32_t baud, std::string* why) -> std::unique_ptr<Line> {
    // The device or URL by its name; a port number as well when it came from one.
    const std::string bare = device.empty() ? ComDeviceName(number) : device;
    std::string name = ShownDevice(bare);
    if (device.empty()) {
      name = name.empty() ? "port " + std::to_string(number) : name + " (port " + std::to_string(number) + ")";
    }
    std::string reason;
    std::unique_ptr<Line> line = inner(number, baud, &reason);
    if (why != nullptr) *why = reason;
    log->SetDevice(name);
    if (!line) {
      const std::string_view said = WithoutName(reason, ShownDevice(bare));
      log->Note("could not open " + name + (said.empty() ? std::string() : ": " + std::string(said)));
      return nullptr;
    }
    // Before a byte of the trace goes out: never onto the line itself.
    if (!bare.empty()) log->KeepOffLine(bare);
    log->Note("opened " + name + " at " + std::to_string(baud) + " baud");
    // What the device did not take (a refused setting, with the OS error).
    if (!reason.empty()) log->Note(name + " did not take every setting: " + reason);
    if (const std::string settings = line->Settings(); !settings.empty()) log->Note(name + ": " + settings);
    return std::make_unique<TraceLine>(std::move(line), log, name);
  };
}

}  // namespace korvane
