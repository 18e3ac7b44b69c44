// SPDX-License-Identifier: MIT
#include "gateway/health.h"

#include <nlohmann/json.hpp>

namespace korvane::cli::serve {

// Turns one statistics snapshot into an HTTP status and a JSON body. Both follow from one list of
// problems, filled by running lines that are not open and by a configured broker that is not
// connected.
Health CheckHealth(const Snapshot& snapshot) {
  Health health;
  // Made an array explicitly, so that with no running line the body has [] and not null.
  nlohmann::json lines = nlohmann::json::array();
  for (const figures::Line& line : snapshot.lines) {
    if (!line.running) continue;  // dropped by a reload
    // Modules that are down are only counted: 2 up of 3 on an open line still gives 200.
    std::size_t up = 0;
    for (const figures::Module& module : line.modules) up += module.up ? 1 : 0;
    lines.push_back({{"name", line.name},
                     {"device", line.device},
                     {"open", line.open},
                     {"modules", line.modules.size()},
                     {"modules_up", up}});
    if (!line.open) health.problems.push_back("line " + line.name + " (" + line.device + ") is not open");
  }
  // Stays "none" without MQTT configured, which is no problem.
  std::string broker = "none";
  if (snapshot.mqtt_configured) {
    broker = snapshot.mqtt_connected ? "connected" : "not connected";
    // First: without the broker nothing reaches the plant's systems.
    if (!snapshot.mqtt_connected) health.problems.insert(health.problems.begin(), "the MQTT broker is not connected");
  }
  // Decided after the last problem is added; a single one gives 503.
  health.http_status = health.problems.empty() ? 200 : 503;
  const nlohmann::json body = {{"status", health.problems.empty() ? "ok" : "unhealthy"},
                               {"problems", health.problems},
                               {"broker", broker},
                               {"lines", lines},
                               {"version", snapshot.version},
                               {"uptime_s", static_cast<std::int64_t>(snapshot.uptime_s)}};
  // Names are the configuration's, bytes it accepted: never a reason to fail.
  health.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return health;
}

}  // namespace korvane::cli::serve
