// SPDX-License-Identifier: MIT
#include "korvane/lines/open_line.h"

#include "korvane/lines/com_line.h"
#if !defined(_WIN32)
#include "korvane/lines/line_url.h"
#include "korvane/lines/network_line.h"
#endif
#include "os/serial_port.h"
#include "os/ticks.h"

namespace korvane {

namespace {

class TickClock final : public Clock {
 public:
  std::uint32_t NowMs() override { return ticks::TickCount(); }
};

}  // namespace

Clock& SystemClock() {
  static TickClock clock;
  return clock;
}

std::unique_ptr<Line> OpenDeviceLine(const std::string& device, std::int32_t baud, std::string* why,
                                     ReconnectGate* gate) {
#if !defined(_WIN32)
  if (IsLineUrl(device)) {
    const std::optional<LineUrl> url = ParseLineUrl(device, why);
    if (!url) return nullptr;
    return OpenNetworkLine(*url, baud, why, gate);
  }
#else
  (void)gate;
#endif
  return OpenComDeviceLine(device, baud, why);
}

std::unique_ptr<Line> OpenPortLine(std::int32_t number, std::int32_t baud, std::string* why, ReconnectGate* gate) {
#if !defined(_WIN32)
  if (const std::string device = ComDeviceName(number); IsLineUrl(device)) {
    std::unique_ptr<Line> line = OpenDeviceLine(device, baud, why, gate);
    if (line == nullptr && why != nullptr) *why = ShownDevice(device) + ": " + *why;
    return line;
  }
#else
  (void)gate;
#endif
  return OpenComPortLine(number, baud, why);
}

}  // namespace korvane
