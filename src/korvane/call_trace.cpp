// SPDX-License-Identifier: MIT
#include "korvane/call_trace.h"

#include <string>

#include "korvane/status.h"

namespace korvane {

void LogCall(TraceLog& log, std::string_view operation, std::int32_t status,
             std::chrono::microseconds duration) noexcept {
  // Building the text can run out of memory. Swallowing that costs one trace line; letting it
  // leave a noexcept function would terminate the host process.
  try {
    std::string text(operation);
    std::string meaning(StatusText(status));
    const std::string device = log.Device();
    if (operation == "InitPort") {
      // InitPort has no reply: its -1 is an open that failed.
      meaning = status == 0 ? "ok" : "could not open " + (device.empty() ? std::string("the port") : device);
    } else if (status == StatusNoReply && !device.empty()) {
      meaning += " from " + device;
    } else if (status == StatusPortNotOpen && !device.empty()) {
      meaning += ": " + device;
    }
    // InitPort with status -1, device COM3 and 1500 us gives "InitPort: status -1 (could not open
    // COM3), 1500 us".
    text += ": status " + std::to_string(status) + " (" + meaning + "), " + std::to_string(duration.count()) + " us";
    log.Note(text);
  } catch (...) {
  }
}

}  // namespace korvane
