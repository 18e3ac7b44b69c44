// SPDX-License-Identifier: MIT
#include "gateway/reload.h"

#include "gateway/topics.h"

namespace korvane::cli::serve {
namespace {

// The line without its modules: what a poller cannot take on its thread.
LineConfig Settings(const LineConfig& line) {
  // Works on a copy, so the configuration passed in keeps its modules. Two lines whose copies
  // compare equal can differ in their modules only.
  LineConfig settings = line;
  settings.modules.clear();
  return settings;
}

// The first match wins. The pointer looks into `line` itself, so it holds only while that
// configuration lives and its modules are not altered.
const ModuleConfig* ModuleAt(const LineConfig& line, std::int32_t address) {
  for (const ModuleConfig& module : line.modules) {
    if (module.address == address) return &module;
  }
  return nullptr;
}

// Gives an index because LinePlan stores one for each side. Callers test the optional and not the
// number, so a line at index 0 still counts as found.
std::optional<std::size_t> LineNamed(const Config& config, const std::string& name) {
  for (std::size_t i = 0; i < config.lines.size(); ++i) {
    if (config.lines[i].name == name) return i;
  }
  return std::nullopt;
}

// The file without its lines, Home Assistant's discovery switch and [web]:
// what only a new gateway takes.
Config Rest(const Config& config) {
  Config rest = config;
  rest.lines.clear();
  // Both sides of a comparison get the same value here, so flipping this switch alone never sets
  // restart_all.
  rest.homeassistant.discovery = false;
  rest.web = {};  // the listener goes on as it is (ReloadPlan::web_changed)
  return rest;
}

// Only exactly one takes the singular: 0 gives "0 modules", 1 gives "1 module".
std::string Count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

ModuleChanges& ModuleChanges::operator+=(const ModuleChanges& other) {
  added += other.added;
  removed += other.removed;
  changed += other.changed;
  unchanged += other.unchanged;
  return *this;
}

// The address is a module's identity, so a module moved to another address counts as one removed
// and one added. With 1, 2, 3 running and 2, an edited 3, and 4 next, the result is one added, one
// removed, one changed and one unchanged.
ModuleChanges CompareModules(const LineConfig& running, const LineConfig& next) {
  ModuleChanges changes;
  for (const ModuleConfig& module : next.modules) {
    const ModuleConfig* before = ModuleAt(running, module.address);
    if (before == nullptr) {
      ++changes.added;
    } else if (*before == module) {
      ++changes.unchanged;
    } else {
      ++changes.changed;
    }
  }
  // The first loop sees only what `next` holds, so modules that were dropped need this pass from
  // the other side.
  for (const ModuleConfig& module : running.modules) {
    if (ModuleAt(next, module.address) == nullptr) ++changes.removed;
  }
  return changes;
}

ReloadPlan PlanReload(const Config& running, const Config& next) {
  ReloadPlan plan;
  plan.web_changed = !(running.web == next.web);
  // Tested before the rest so that the log names the broker when several sections changed. The
  // line plans below are worked out even when restart_all is set.
  if (!(running.broker == next.broker)) {
    plan.restart_all = "[broker] changed";
  } else if (!(Rest(running) == Rest(next))) {
    const Config a = Rest(running);
    const Config b = Rest(next);
    plan.restart_all = !(a.homeassistant == b.homeassistant) ? "[homeassistant] changed"
                       : !(a.bridge == b.bridge)             ? "[bridge] changed"
                                                             : "a section beside the lines changed";
  }
  for (std::size_t n = 0; n < next.lines.size(); ++n) {
    const LineConfig& line = next.lines[n];
    LinePlan one{line.name, LineFate::Start, LineNamed(running, line.name), n, ""};
    // Lines are matched by name alone. A renamed line with 3 modules therefore starts under its
    // new name and stops under the old one, counting 3 modules added and 3 removed.
    if (!one.running) {
      ++plan.lines_added;
      plan.modules.added += line.modules.size();
      plan.lines.push_back(std::move(one));
      continue;
    }
    const LineConfig& before = running.lines[*one.running];
    const ModuleChanges changes = CompareModules(before, line);
    plan.modules += changes;
    // Settings are tested before modules: when both changed, the line restarts as a whole, and its
    // module differences are still counted above.
    if (!(Settings(before) == Settings(line))) {
      one.fate = LineFate::Restart;
      one.why = "its own settings changed";
    } else if (before.modules == line.modules) {
      one.fate = LineFate::Keep;
    } else {
      one.fate = LineFate::Retake;
    }
    if (one.fate == LineFate::Restart) ++plan.lines_restarted;
    plan.lines.push_back(std::move(one));
  }
  // Stopped lines have no place in the new file, so they follow its lines and carry only a running
  // index.
  for (std::size_t r = 0; r < running.lines.size(); ++r) {
    if (LineNamed(next, running.lines[r].name)) continue;
    ++plan.lines_removed;
    plan.modules.removed += running.lines[r].modules.size();
    plan.lines.push_back({running.lines[r].name, LineFate::Stop, r, std::nullopt, ""});
  }
  return plan;
}

std::string DescribeReload(const ReloadPlan& plan) {
  const ModuleChanges& m = plan.modules;
  std::string text = "reload: " + Count(m.added, "module", "modules") + " added, " + std::to_string(m.removed) +
                     " removed, " + std::to_string(m.changed) + " changed, " + std::to_string(m.unchanged) +
                     " unchanged";
  // Lines that keep running, with or without new modules, add nothing here; a retake shows in the
  // module counts alone.
  if (plan.lines_added + plan.lines_removed + plan.lines_restarted > 0) {
    text += "; " + Count(plan.lines_added, "line", "lines") + " added, " + std::to_string(plan.lines_removed) +
            " removed, " + std::to_string(plan.lines_restarted) + " restarted";
  }
  return text;
}

std::set<std::string> ModuleTopics(const std::string& prefix, const LineConfig& line, const ModuleConfig& module) {
  std::set<std::string> topics{AvailabilityTopic(prefix, line.name, module.address)};
  const std::string_view ain = korvane::OperationOf(korvane::Op::ADIn).key;
  for (const Read& read : module.reads) {
    if (read.op == korvane::Op::AD8In) {
      // One AD8In read yields eight readings, so it is spread over channels 0 to 7 under the ADIn
      // key, and its own channel plays no part.
      for (std::int32_t c = 0; c < 8; ++c) topics.insert(ReadingTopic(prefix, line.name, module.address, ain, c));
    } else {
      topics.insert(ReadingTopic(prefix, line.name, module.address, read.row().key, read.channel));
    }
  }
  for (const std::int32_t c : module.aout_channels) {
    topics.insert(ReadingTopic(prefix, line.name, module.address, AoutKey(), c));
  }
  for (const std::int32_t c : module.dout_channels) {
    topics.insert(ReadingTopic(prefix, line.name, module.address, DoutKey(), c));
  }
  return topics;
}

}  // namespace korvane::cli::serve
