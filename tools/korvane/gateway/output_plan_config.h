// SPDX-License-Identifier: MIT
// Reading a module's output plan (gateway/output_plan.h) from its table of
// the configuration: `safe`, `safe_when`, `initial`, `restore`, each
// checked against what the module accepts.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/config.h"

namespace korvane::cli::serve {

// The shortest and longest time a safe_when condition may name.
constexpr std::uint32_t ShortestSafeWhenMs = 1000;     // below it, one slow reply or reconnect would trip it
constexpr std::uint32_t LongestSafeWhenMs = 86400000;  // a day: beyond it the watchdog watches nothing

// "dout 0-3 = 0", "aout 0 = 500": the outputs and their value, checked
// against what the module accepts (its outputs, aout_min..aout_max before
// and after rounding, 0 or 1 for dout); nullopt and why not.
std::optional<std::vector<OutputValue>> ParseOutputValues(std::string_view entry, const ModuleConfig& module,
                                                          std::string* why);
// "30s", "1500ms", "5min", "2h" within ShortestSafeWhenMs..LongestSafeWhenMs;
// nullopt and why not.
std::optional<std::uint32_t> ParseSafeDuration(std::string_view text, std::string* why);

// Throws ConfigError with the place of `node` in the file (never returns).
using FailAt = std::function<void(const toml::node* node, const std::string& what)>;
// Reads `safe`, `safe_when`, `initial` and `restore` of a module's table
// into module.plan, once its outputs and aout bounds are known.
void ReadOutputPlan(const toml::table& table, ModuleConfig& module, const FailAt& fail);

}  // namespace korvane::cli::serve
