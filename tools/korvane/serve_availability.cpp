/*
 * Note and Connected mark topics dirty under mutex_, and Tick sends the marked ones and marks
 * again those whose Send fails.
 */
#include "serve_availability.h"

#include <vector>

#include "korvane/korvane.h"

namespace korvane::cli::serve {

void ModuleAvailability::Note(const std::string& line, std::int32_t address, std::int32_t status) {
  const bool online = status != StatusNoReply && status != StatusPortNotOpen;
  const std::string topic = prefix_ + "/" + line + "/" + std::to_string(address) + "/status";
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, added] = states_.try_emplace(topic, State{online, true});
  // An unchanged outcome leaves dirty alone, so a change still waiting for Tick is not lost.
  if (!added && it->second.online != online) it->second = {online, true};
}

void ModuleAvailability::Connected(Broker&) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [topic, state] : states_) state.dirty = true;
}

void ModuleAvailability::Tick(Broker& broker) {
  // Copied out so that Send runs without mutex_ and Note never waits for it.
  std::vector<std::pair<std::string, bool>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [topic, state] : states_) {
      if (!state.dirty) continue;
      state.dirty = false;
      due.emplace_back(topic, state.online);
    }
  }
  for (const auto& [topic, online] : due) {
    if (!broker.Send(topic, online ? "online" : "offline", true)) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the flag is set: an online value noted meanwhile stays, and the next Tick sends it.
      states_[topic].dirty = true;
    }
  }
}

}  // namespace korvane::cli::serve
