#include "korvane/port.h"

#include <utility>

namespace korvane {

namespace {

class TickClock final : public Clock {
 public:
  std::uint32_t NowMs() override { return u232::TickCount(); }
};

// Wraps an open handle in a line; the handle is closed if that fails.
std::unique_ptr<u232::Line> LineOn(u232::Handle handle) {
  if (handle == u232::InvalidHandle) return nullptr;
  try {
    return std::make_unique<u232::ComLine>(handle);
  } catch (...) {
    u232::CloseComPort(handle);
    throw;
  }
}

}  // namespace

Clock& SystemClock() {
  static TickClock clock;
  return clock;
}

Port::Opener Port::ComPortOpener() {
  return [](std::int32_t number, std::int32_t baud, std::string* why) {
    return LineOn(u232::OpenComPort(number, baud, why));
  };
}

Port::Opener Port::ComDeviceOpener(std::string device) {
  return [device = std::move(device)](std::int32_t, std::int32_t baud, std::string* why) {
    return LineOn(u232::OpenComDevice(device, baud, why));
  };
}

Port::Port(Opener opener, Clock& clock, std::uint32_t reply_deadline_ms)
    : opener_(std::move(opener)), clock_(&clock), reply_deadline_ms_(reply_deadline_ms) {}

std::int32_t Port::InitPort(std::int32_t number, std::int32_t baud) {
  number_ = number;
  baud_ = baud;
  return EnsurePortOpen() != nullptr ? 0 : -1;
}

std::int32_t Port::ClosePort() {
  line_.reset();
  return 0;
}

u232::Line* Port::EnsurePortOpen() {
  if (line_ == nullptr) {
    std::string why;
    line_ = opener_(number_, baud_, &why);
    if (line_ == nullptr) {
      open_error_ = why.empty() ? "cannot open the port" : why;
    } else {
      open_error_.clear();
    }
  }
  return line_.get();
}

}  // namespace korvane
