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

// Turns a port number, device name or URL into an open Line, and supplies the tick clock. A port
// number is first resolved to its name. Outside Windows a URL is parsed and opened as a network
// line, while everything else goes to the platform's serial opener. The openers at the end capture
// their RS-485 settings and, outside Windows, a reconnect gate that lasts from call to call. A
// failed open is a null line.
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
                                     ReconnectGate* gate, const serial::Rs485& rs485) {
#if !defined(_WIN32)
  if (IsLineUrl(device)) {
    // Checked before the URL is parsed or a connection tried, so a refusal costs no network time.
    // An empty string means there is no objection.
    if (std::string refused = serial::Rs485NetworkRefusal(rs485); !refused.empty()) {
      if (why != nullptr) *why = std::move(refused);
      return nullptr;
    }
    const std::optional<LineUrl> url = ParseLineUrl(device, why);
    if (!url) return nullptr;
    return OpenNetworkLine(*url, baud, why, gate);
  }
#else
  (void)gate;
#endif
  return OpenComDeviceLine(device, baud, why, rs485);
}

namespace {

std::unique_ptr<Line> OpenPortLineWith(std::int32_t number, std::int32_t baud, std::string* why, ReconnectGate* gate,
                                       const serial::Rs485& rs485) {
#if !defined(_WIN32)
  if (const std::string device = ComDeviceName(number); IsLineUrl(device)) {
    std::unique_ptr<Line> line = OpenDeviceLine(device, baud, why, gate, rs485);
    // Only a failed open gets the prefix; after a success, whatever OpenDeviceLine left in `why`
    // passes through unchanged.
    if (line == nullptr && why != nullptr) *why = ShownDevice(device) + ": " + *why;
    return line;
  }
#else
  (void)gate;
#endif
  return OpenComPortLine(number, baud, why, rs485);
}

}  // namespace

std::unique_ptr<Line> OpenPortLine(std::int32_t number, std::int32_t baud, std::string* why, ReconnectGate* gate) {
  std::string malformed;
  const std::optional<serial::Rs485> rs485 = serial::PortRs485(number, &malformed);
  // A malformed setting fails the open before any device is touched, instead of falling back to
  // default direction control.
  if (!rs485) {
    if (why != nullptr) *why = std::move(malformed);
    return nullptr;
  }
  return OpenPortLineWith(number, baud, why, gate, *rs485);
}

#if !defined(_WIN32)
std::unique_ptr<Line> OpenSerialLine(const std::string& device, std::int32_t baud, const serial::Rs485& rs485,
                                     const serial::SystemCalls& os, std::string* why) {
  return OpenComDeviceLine(device, baud, why, rs485, os);
}

LineOpener PortNumberOpener(const serial::Rs485& rs485) {
  // The gate must outlive each call to remember a timeout. Copies of the closure share it through
  // the shared_ptr, so a timeout met by one also holds back the others.
  return [rs485, gate = std::make_shared<ReconnectGate>()](std::int32_t number, std::int32_t baud, std::string* why) {
    return OpenPortLineWith(number, baud, why, gate.get(), rs485);
  };
}

LineOpener FixedDeviceOpener(std::string device, const serial::Rs485& rs485) {
  // The closure owns its copy of the name, so the caller's string may go away.
  return [device = std::move(device), rs485, gate = std::make_shared<ReconnectGate>()](std::int32_t, std::int32_t baud,
                                                                                       std::string* why) {
    return OpenDeviceLine(device, baud, why, gate.get(), rs485);
  };
}
#else
LineOpener PortNumberOpener(const serial::Rs485& rs485) {
  return [rs485](std::int32_t number, std::int32_t baud, std::string* why) {
    return OpenPortLineWith(number, baud, why, nullptr, rs485);
  };
}

LineOpener FixedDeviceOpener(std::string device, const serial::Rs485& rs485) {
  return [device = std::move(device), rs485](std::int32_t, std::int32_t baud, std::string* why) {
    return OpenDeviceLine(device, baud, why, nullptr, rs485);
  };
}
#endif

}  // namespace korvane
