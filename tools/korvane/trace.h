// --trace: a u232::Line decorator that logs every frame written and every
// reply chunk read, with the milliseconds since the tool started.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "korvane/port.h"
#include "u232/u232.h"

namespace korvane::cli {

// Bytes as a trace shows them: printable ASCII as it is, STX, ETX and NUL as
// <STX>, <ETX>, <NUL>, every other byte as <0xNN>.
std::string ShowBytes(std::string_view bytes);

class TraceLine final : public u232::Line {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TraceLine(std::unique_ptr<u232::Line> inner, std::ostream& log, TimePoint start);

  bool Write(std::string_view bytes) override;
  std::uint32_t BytesWaiting() override { return inner_->BytesWaiting(); }
  std::string Read() override;
  void WaitBytes(std::uint32_t milliseconds) override { inner_->WaitBytes(milliseconds); }

 private:
  void Log(std::string_view direction, std::string_view bytes, std::string_view note = {});

  std::unique_ptr<u232::Line> inner_;
  std::ostream& log_;
  TimePoint start_;
};

// An opener that opens with `inner` and wraps the line it gets in a TraceLine.
korvane::Port::Opener TracingOpener(korvane::Port::Opener inner, std::ostream& log, TraceLine::TimePoint start);

}  // namespace korvane::cli
