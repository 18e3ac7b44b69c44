/*
 * Opens platform serial ports as Line objects and tells whether a line's device has gone away.
 */
#include "korvane/com_line.h"

namespace korvane {

namespace {

// Wraps an open handle in a line; the handle is closed if that fails.
std::unique_ptr<Line> LineOn(u232::Handle handle) {
  if (handle == u232::InvalidHandle) return nullptr;
  try {
    return std::make_unique<ComLine>(handle);
  } catch (...) {
    // make_unique can throw before a ComLine exists, so no destructor would close the handle.
    u232::CloseComPort(handle);
    throw;
  }
}

}  // namespace

bool ComLine::Lost() const noexcept {
#if defined(_WIN32)
  return false;
#else
  if (!suspect_) return false;
  // Cleared before asking, so one doubtful call costs one platform query, not one per Lost().
  suspect_ = false;
  return u232::ComLineGone(handle_);
#endif
}

std::string ComDeviceName(std::int32_t number) { return u232::ComDeviceName(number); }

std::unique_ptr<Line> OpenComDeviceLine(const std::string& device, std::int32_t baud, std::string* why) {
  return LineOn(u232::OpenComDevice(device, baud, why));
}

std::unique_ptr<Line> OpenComPortLine(std::int32_t number, std::int32_t baud, std::string* why) {
  return LineOn(u232::OpenComPort(number, baud, why));
}

}  // namespace korvane
