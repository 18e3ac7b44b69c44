// SPDX-License-Identifier: MIT
// A port that a stop request cuts short, for whatever loops over exchanges
// (`korvane watch`, the gateway's line pollers): a wait for a reply looks at
// the request every StopLookMs, and once it is made the clock runs an hour
// ahead, so that the exchange in progress ends at once as unanswered,
// whatever the line's timeout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/line.h"
#include "korvane/port.h"

namespace korvane::cli {

// A wait for a reply looks at the stop request at least this often.
inline constexpr std::uint32_t StopLookMs = 50;

// True once a stop is asked for; called from the thread that runs the port.
using StopRequest = std::function<bool()>;

class StoppableLine final : public korvane::Line {
 public:
  StoppableLine(std::unique_ptr<korvane::Line> inner, StopRequest stopping)
      : inner_(std::move(inner)), stopping_(std::move(stopping)) {}

  bool Write(std::string_view bytes) override { return inner_->Write(bytes); }
  std::uint32_t BytesWaiting() override { return inner_->BytesWaiting(); }
  std::string Read() override { return inner_->Read(); }
  std::string ReadWaiting(std::uint32_t count) override { return inner_->ReadWaiting(count); }
  bool DiscardInput(std::uint32_t* discarded) override { return inner_->DiscardInput(discarded); }
  bool Lost() noexcept override { return inner_->Lost(); }
  int IdleDescriptor() const noexcept override { return inner_->IdleDescriptor(); }
  bool WriteWaitsForTheWire() const noexcept override { return inner_->WriteWaitsForTheWire(); }
  std::string Settings() const override { return inner_->Settings(); }
  std::uint32_t WaitBytes(std::uint32_t milliseconds) override {
    for (;;) {
      const std::uint32_t slice = std::min(milliseconds, StopLookMs);
      const std::uint32_t waiting = inner_->WaitBytes(slice);
      milliseconds -= slice;
      if (waiting > 0 || milliseconds == 0 || stopping_()) return waiting;
    }
  }

 private:
  std::unique_ptr<korvane::Line> inner_;
  StopRequest stopping_;
};

// The system's clock until a stop is asked for; then an hour later.
class StoppableClock final : public korvane::Clock {
 public:
  explicit StoppableClock(StopRequest stopping) : stopping_(std::move(stopping)) {}
  std::uint32_t NowMs() override { return korvane::SystemClock().NowMs() + (stopping_() ? 3'600'000u : 0u); }

 private:
  StopRequest stopping_;
};

// `inner`, with every line it opens a StoppableLine.
inline korvane::Port::Opener StoppableOpener(korvane::Port::Opener inner, StopRequest stopping) {
  return [inner = std::move(inner), stopping = std::move(stopping)](
             std::int32_t number, std::int32_t baud, std::string* why) -> std::unique_ptr<korvane::Line> {
    std::unique_ptr<korvane::Line> line = inner(number, baud, why);
    if (line == nullptr) return nullptr;
    return std::make_unique<StoppableLine>(std::move(line), stopping);
  };
}

}  // namespace korvane::cli
