// SPDX-License-Identifier: MIT
// korvane scan --write-config: each read tried once on every module a scan
// found, and the gateway's configuration (docs/gateway.md, "Configuration")
// that polls what answered, with a comment on what did not and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "korvane/operations.h"
#include "korvane/port.h"

namespace korvane::cli {

// The addresses the gateway polls: a configuration names no other.
inline constexpr std::int32_t GatewayAddressMin = 0;
inline constexpr std::int32_t GatewayAddressMax = 255;
// What the gateway waits for a reply unless the line's timeout says otherwise.
inline constexpr std::uint32_t GatewayTimeoutMs = 500;

// One read tried on a module and the status of its reply.
struct ReadTry {
  korvane::Op op;
  std::int32_t channel = -1;  // -1 for the module-wide reads
  std::int32_t status = 0;
};

// A module the scan found and what its reads gave.
struct ModuleSurvey {
  std::int32_t address = 0;
  bool late = false;              // it answers only after the scan's probe time
  std::uint32_t reply_ms = 0;     // late: how long its reply took
  std::uint32_t deadline_ms = 0;  // what each read waited for its reply: the line's timeout
  std::vector<ReadTry> tries;     // empty for an address the gateway cannot poll
};

// How the survey ended: every module done, a stop request, or a status that
// ends it (the port lost, out of memory).
struct SurveyOutcome {
  bool interrupted = false;
  std::int32_t fatal_status = 0;  // 0: none
};

// Tries the reads on `module` through `port`, each once with the module's
// deadline: AD8In, then, when it does not answer, ADIn 0-7; DigIn 0,
// DigInExt 0, Dig4In, Dig16In. Stops between reads when `io` asks it to.
SurveyOutcome SurveyModule(korvane::Port& port, Io& io, ModuleSurvey& module);

// The line's timeout in the configuration, which its reads are tried with
// too: the gateway's default, or the scan's probe time when that is longer,
// or twice the reply time of a module that answers only late, in whole
// tenths of a second, at most the gateway's limit.
std::uint32_t LineTimeoutMs(std::uint32_t probe_ms, const std::vector<ModuleSurvey>& modules);

// Where the configuration sends its readings and the line it polls.
struct ScannedLine {
  std::string device;  // the device or URL as the scan opened it
  std::int32_t baud = 9600;
  std::uint32_t line_timeout_ms = GatewayTimeoutMs;  // the line's timeout (LineTimeoutMs)
  std::int32_t from = 0;
  std::int32_t to = 255;
  std::string broker_host = "127.0.0.1";
  std::int32_t broker_port = 1883;
};

// The configuration text; nullopt and `why` when it would hold no module
// the gateway can poll (a file the gateway refuses), or when the device or
// the broker's host is not UTF-8 (TOML holds only that).
std::optional<std::string> StartingConfig(const ScannedLine& line, const std::vector<ModuleSurvey>& modules,
                                          std::string* why);

// `text` as a TOML basic string, quotes included: '"', '\' and control
// characters escaped. `text` must be UTF-8.
std::string TomlString(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool IsUtf8(std::string_view text);

}  // namespace korvane::cli
