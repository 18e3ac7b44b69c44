// A serial line for running the tool in-process: every frame written goes to a
// responder function, whose answer becomes readable at once. The line keeps
// real time (the tool's Port uses the system clock): a wait with nothing to
// read sleeps, so a silent module costs exactly the reply deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/line.h"
#include "korvane/port.h"

namespace korvane::tooltest {

// The answer to one frame; empty for silence.
using Responder = std::function<std::string(std::string_view frame)>;

// What the tool did on the line, shared with the test.
struct LineLog {
  std::vector<std::string> frames;
  int opens = 0;
  std::int32_t number = 0;  // of the last open
  std::int32_t baud = 0;
};

class ResponderLine final : public korvane::Line {
 public:
  ResponderLine(Responder responder, std::shared_ptr<LineLog> log)
      : responder_(std::move(responder)), log_(std::move(log)) {}

  bool Write(std::string_view bytes) override {
    log_->frames.emplace_back(bytes);
    waiting_ += responder_(bytes);
    return true;
  }
  std::uint32_t BytesWaiting() override { return static_cast<std::uint32_t>(waiting_.size()); }
  std::string Read() override { return std::exchange(waiting_, {}); }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    if (waiting_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return BytesWaiting();
  }

 private:
  Responder responder_;
  std::shared_ptr<LineLog> log_;
  std::string waiting_;
};

// An opener that hands out ResponderLines, or fails with `why` when not empty.
inline korvane::Port::Opener ResponderOpener(Responder responder, std::shared_ptr<LineLog> log,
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

inline std::string Block(std::string_view data) { return "\x02" + std::string(data) + "\x03"; }

}  // namespace korvane::tooltest
