// Each module's availability: PREFIX/LINE/ADDRESS/status, retained, "online"
// while the module answers (a reading, "ER" or a reply that cannot be read
// are all answers) and "offline" while it does not or its line cannot be
// opened. A line's thread notes the outcome of every exchange; the broker
// thread publishes the changes, and every state again after a reconnection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "serve_broker.h"

namespace korvane::cli::serve {

class ModuleAvailability : public Broker::Companion {
 public:
  explicit ModuleAvailability(std::string prefix) : prefix_(std::move(prefix)) {}

  // Any thread: the status of one exchange with the module at `address` of `line`.
  void Note(const std::string& line, std::int32_t address, std::int32_t status);

  void Connected(Broker& broker) override;
  void Tick(Broker& broker) override;

 private:
  struct State {
    bool online = false;
    bool dirty = true;
  };

  std::mutex mutex_;
  std::string prefix_;
  std::map<std::string, State> states_;  // by status topic
};

}  // namespace korvane::cli::serve
