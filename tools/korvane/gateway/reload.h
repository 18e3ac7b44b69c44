// SPDX-License-Identifier: MIT
// What a configuration read again changes of the running one, worked out
// before anything is touched: per line whether it goes on as it is, takes
// a new set of modules on its running thread (its device and every setting
// of its own the same), restarts as a whole, starts or stops; per module
// whether it is unchanged, changed, added or removed; and whether nothing
// short of a new gateway will do (the broker or Home Assistant's section
// changed). gateway.cpp carries the plan out.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/config.h"

namespace korvane::cli::serve {

struct ModuleChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t changed = 0;
  std::size_t unchanged = 0;
  ModuleChanges& operator+=(const ModuleChanges& other);
};

// The modules of `next` against those of `running`, by address.
ModuleChanges CompareModules(const LineConfig& running, const LineConfig& next);

// What becomes of one line.
enum class LineFate {
  Keep,     // the same line and modules
  Retake,   // the same line, other modules: its poller takes them between two exchanges
  Restart,  // stopped and started again (a setting of its own changed: device, baud, Modbus address...)
  Start,    // only in the new file
  Stop,     // only in the running one
};

struct LinePlan {
  std::string name;
  LineFate fate = LineFate::Keep;
  std::optional<std::size_t> running;  // its index in the running configuration's lines
  std::optional<std::size_t> next;     // ...and in the new one's
  std::string why;                     // of a restart, for the log
};

struct ReloadPlan {
  // Set: only a new gateway can run the new file, and why (the log says it).
  std::string restart_all;
  // [web] changed: the listener goes on as it is until the next start (said in the log).
  bool web_changed = false;
  std::vector<LinePlan> lines;  // the new file's lines in order, then those it drops
  ModuleChanges modules;
  std::size_t lines_added = 0;
  std::size_t lines_removed = 0;
  std::size_t lines_restarted = 0;
};

ReloadPlan PlanReload(const Config& running, const Config& next);

// The log's line: "reload: 1 module added, 1 removed, 1 changed, 30
// unchanged", with the lines added, removed and restarted when there are any.
std::string DescribeReload(const ReloadPlan& plan);

// Every topic the gateway publishes for `module` of `line`: its readings
// (eight of ain for an ain8), its enabled outputs and its availability.
std::set<std::string> ModuleTopics(const std::string& prefix, const LineConfig& line, const ModuleConfig& module);

}  // namespace korvane::cli::serve
