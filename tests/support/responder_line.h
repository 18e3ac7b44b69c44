// SPDX-License-Identifier: MIT
// A serial line for running the tool in-process: every frame written goes to a
// responder function, whose answer becomes readable at once or in chunks at
// the delays it names. The line keeps real time (the tool's Port uses the
// system clock): a wait with nothing to read sleeps until the next chunk is
// due, so a silent module costs exactly the reply deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/line.h"
#include "korvane/port.h"
#include "responder.h"

namespace korvane::testing {

// What the tool did on the line, shared with the test.
struct LineLog {
  std::vector<std::string> frames;
  int opens = 0;
  std::int32_t number = 0;  // of the last open
  std::int32_t baud = 0;
};

class ResponderLine final : public korvane::Line {
 public:
  ResponderLine(TimedResponder responder, std::shared_ptr<LineLog> log)
      : responder_(std::move(responder)), log_(std::move(log)) {}

  bool Write(std::string_view bytes) override {
    log_->frames.emplace_back(bytes);
    const auto now = std::chrono::steady_clock::now();
    for (Chunk& chunk : responder_(bytes)) {
      pending_.push_back({now + std::chrono::milliseconds(chunk.delay_ms), std::move(chunk.bytes)});
    }
    return true;
  }
  std::uint32_t BytesWaiting() override {
    Deliver();
    return static_cast<std::uint32_t>(waiting_.size());
  }
  std::string Read() override {
    Deliver();
    return std::exchange(waiting_, {});
  }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    if (BytesWaiting() > 0) return BytesWaiting();
    for (const Pending& p : pending_) until = std::min(until, p.due);
    std::this_thread::sleep_until(until);
    return BytesWaiting();
  }

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };

  // Moves every chunk that is due into the receive queue, in time order.
  void Deliver() {
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.due < b.due; });
    const auto now = std::chrono::steady_clock::now();
    std::size_t due = 0;
    while (due < pending_.size() && pending_[due].due <= now) waiting_ += pending_[due++].bytes;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(due));
  }

  TimedResponder responder_;
  std::shared_ptr<LineLog> log_;
  std::vector<Pending> pending_;
  std::string waiting_;
};

// An opener that hands out ResponderLines, or fails with `why` when not empty.
inline korvane::Port::Opener ResponderOpener(TimedResponder responder, std::shared_ptr<LineLog> log,
                                             std::string why = {}) {
  return [=](std::int32_t number, std::int32_t baud, std::string* reason) -> std::unique_ptr<korvane::Line> {
    ++log->opens;
    log->number = number;
    log->baud = baud;
    if (!why.empty()) {
      if (reason != nullptr) *reason = why;
      return nullptr;
    }
    return std::make_unique<ResponderLine>(responder, log);
  };
}

inline korvane::Port::Opener ResponderOpener(Responder responder, std::shared_ptr<LineLog> log, std::string why = {}) {
  return ResponderOpener(AtOnce(std::move(responder)), std::move(log), std::move(why));
}

}  // namespace korvane::testing
