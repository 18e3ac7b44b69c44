// SPDX-License-Identifier: MIT
// The words of the gateway's topics under PREFIX/bridge, as pure functions
// of their inputs: what a request on PREFIX/bridge/request/NAME asks for
// (checked against the configuration), the JSON of an answer, which MQTT 5
// response topics an answer may go to, the retained PREFIX/bridge/info, and
// the rate at which requests are taken. gateway/bridge.h carries them out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/config.h"
#include "gateway/statistics.h"
#include "korvane/operations.h"

namespace korvane::cli::serve {

enum class RequestKind { Health, Read, Scan, Reload };

// A request checked against the configuration.
struct BridgeRequest {
  RequestKind kind = RequestKind::Health;
  // health: the one line asked about (all when empty); read, scan: the line.
  std::optional<std::size_t> line;
  // read: a module the line's configuration has, a reading row of the
  // core's table, and its channel (-1 for the module-wide reads).
  std::int32_t address = 0;
  const korvane::Operation* op = nullptr;
  std::int32_t channel = -1;
  // scan: the addresses to probe, both included (those with a configured
  // module are skipped).
  std::int32_t first = 0;
  std::int32_t last = 255;
};

struct ParsedRequest {
  std::optional<BridgeRequest> request;
  // The request's "transaction" as JSON text, to echo in the answer; empty
  // when it had none or it was refused (then `error` says so).
  std::string transaction;
  std::string error;  // why `request` is empty
};

// The longest transaction echoed: a string of at most this many bytes (or a
// whole number within 64 bits). A requester's token, not a payload.
inline constexpr std::size_t MaxTransactionBytes = 64;
// How much of an unknown request's name an error quotes.
inline constexpr std::size_t EchoRequestName = 64;

// Reads a request named `name` (the topic level after PREFIX/bridge/request/)
// with `payload`: empty or a JSON object whose keys the request takes. Any
// bytes; the broker's handler refuses payloads beyond MqttClient::MaxSetPayload
// before they come here. The transaction is read even when the rest is refused.
ParsedRequest ParseRequest(const Config& config, std::string_view name, std::string_view payload);

// An answer: {"status":"ok","data":DATA,"transaction":T} or
// {"status":"error","error":WHY[,"data":DATA],"transaction":T}; `data` and
// `transaction` are JSON text, left out when empty.
std::string ResponsePayload(bool ok, std::string_view data, std::string_view error, std::string_view transaction);

// Why an answer may not go to `topic`, a request's MQTT 5 response topic;
// empty when it may. It must be a topic one may publish to (not empty, no
// '+', '#' or NUL, not a '$' topic), and not one of the gateway's own
// topics other than PREFIX/bridge/response/..., nor under Home Assistant's
// prefix: an answer never lands where the gateway's readings, sets or
// discovery configs live.
std::string ResponseTopicProblem(const Config& config, std::string_view topic);

// The retained PREFIX/bridge/info: the version, the start time (and when
// the running configuration began: a reload's time), the lines
// with their devices and modules, and which of outputs, Modbus, discovery,
// the requests and the web listener are on. At most MaxInfoBytes: a larger
// configuration is described with each module's address alone, then with
// each line's module count, and says "abridged": true.
inline constexpr std::size_t MaxInfoBytes = 64 * 1024;
std::string BridgeInfo(const Config& config, std::chrono::system_clock::time_point started,
                       std::chrono::system_clock::time_point configured, bool web);

// The data of a health answer from the gateway's counters: per line (all, or
// the one at `line`) whether it is open, its losses and load, and per module
// its availability, its last answer, its reply times over the last minute
// (median and p95, ms) and its exchanges by status over the last hour and
// since the start (the statuses that occurred).
std::string HealthData(const Snapshot& snapshot, std::optional<std::size_t> line);

// A token bucket: `per_second` requests a second, up to `burst` at once.
// The clock is the caller's, so that it is a pure function of the times given.
class RateLimit {
 public:
  RateLimit(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}
  // True when a request at `now` is taken.
  bool Take(std::chrono::steady_clock::time_point now);

 private:
  double per_second_;
  double burst_;
  double tokens_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace korvane::cli::serve
