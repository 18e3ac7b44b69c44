// One line of the gateway: its own thread, its own korvane::Port, polling the
// reads of its modules each on its own interval and carrying out the outputs
// that .../set messages asked for between two polls. Every reading is
// published under the line, module, operation and channel of the exchange
// that produced it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/port.h"
#include "serve_broker.h"
#include "serve_config.h"

namespace korvane::cli::serve {

// An output to set, checked against the configuration already.
struct OutputCommand {
  std::int32_t address = 0;
  bool analog = true;  // aout (DAOut) or dout (DigOut)
  std::int32_t channel = 0;
  double value = 0;
  // Called on the line's thread with the exchange's status once it is over
  // (not when the line stops first).
  std::function<void(std::int32_t status)> done;
};

class LinePoller {
 public:
  // `opener` null: the line's device (Port::ComDeviceOpener).
  LinePoller(const LineConfig& line, Broker& broker, Broker::Log log, korvane::Port::Opener opener = {});
  ~LinePoller();
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  void Start();
  // Asks the thread to stop after the exchange in progress.
  void RequestStop();
  void Join();

  // Queues an output; false when too many are waiting already.
  bool Submit(const OutputCommand& command);

  const LineConfig& config() const noexcept { return line_; }

  // Also given every reading and set result that goes to the broker, on the
  // line's thread: the module's address, the topic's operation ("ain",
  // "din", "dinx", "din4", "din16", "aout", "dout") and channel (-1 for the
  // words). Set before Start().
  using Observer = std::function<void(std::int32_t address, std::string_view op, std::int32_t channel,
                                      const Broker::Reading& reading)>;
  void set_observer(Observer observer) { observer_ = std::move(observer); }

 private:
  struct Task {
    const ModuleConfig* module;
    Read read;
    std::chrono::steady_clock::time_point due;
    std::vector<std::size_t> slots;  // the broker's slots of its topics: 8 for ain8, else 1
  };

  void Run();
  void Poll(korvane::Port& port, const Task& task);
  void SetOutput(korvane::Port& port, const OutputCommand& command);
  std::string Topic(std::int32_t address, std::string_view op, std::int32_t channel) const;
  // Logs the first failure to open the line and the recovery after it.
  void NoteOpen(const korvane::Port& port, std::int32_t status);

  LineConfig line_;
  Broker& broker_;
  Broker::Log log_;
  korvane::Port::Opener opener_;
  Observer observer_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OutputCommand> commands_;
  bool stop_ = false;
  bool line_down_ = false;
  std::thread thread_;
};

}  // namespace korvane::cli::serve
