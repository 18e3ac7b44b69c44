// SPDX-License-Identifier: MIT
// One line of the gateway: its own thread, its own korvane::Port, polling the
// reads of its modules each on its own interval and carrying out the outputs
// asked for (.../set messages, or any other caller of Submit) in turns with
// the polls. Every reading is published under the line, module, operation
// and channel of the exchange that produced it, and every module's
// availability under PREFIX/LINE/ADDRESS/status.
//
// A module that gives no reply goes on probation: its reads stop and its
// topics carry "no_reply"; one of its reads goes out as a probe 1 s later,
// then twice as late each time it stays silent, up to the line's probe_max.
// The first answer (a reading, "ER" or a reply that cannot be read: anything
// but silence) ends the probation and its reads resume at once. A line that
// cannot be opened, or is lost, turns every topic of the line to
// "port_not_open" and every module "offline" until it opens again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/mqtt_client.h"
#include "gateway/safe_outputs.h"
#include "gateway/statistics.h"
#include "gateway/topics.h"
#include "korvane/port.h"
#include "korvane/transaction.h"

namespace korvane::cli::serve {

class LinePoller {
 public:
  // A command that waited this long for its turn is refused, not sent.
  static constexpr std::chrono::milliseconds MostOutputWait{2000};
  // At most this many commands wait on one line.
  static constexpr std::size_t MostWaitingOutputs = 64;

  // `opener` null: the line's device (Port::FixedLineOpener).
  LinePoller(const LineConfig& line, MqttClient& broker, MqttClient::Log log, korvane::Port::Opener opener = {});
  ~LinePoller();
  LinePoller(const LinePoller&) = delete;
  LinePoller& operator=(const LinePoller&) = delete;

  void Start();
  // Asks the thread to stop: the exchange in progress ends within 50 ms (as
  // if no reply came, and nothing is published for it), an open of the line
  // in progress (a network line's connect) is abandoned at once.
  void RequestStop();
  void Join();

  // Why Submit did not queue: in words, and whether it is the module's
  // silence (on probation, or its line lost: it would only cost the line a
  // timeout) rather than a full queue.
  struct Refusal {
    std::string why;
    bool silent = false;
  };
  // Queues outputs of this line (`line` is not looked at), from any thread:
  // all of them, or none when they do not all fit under MostWaitingOutputs
  // or one is for a module that does not answer (then no `done` is called).
  // Queued together, they are carried out together: once the first has gone
  // out the others are never refused for their wait. Commands and polls
  // take turns: while a poll is due, at most one command goes out between
  // two polls. A command whose module falls silent while it waits is
  // refused when its turn comes (OutputResult::status says which silence).
  std::optional<Refusal> Submit(std::vector<SetRequest> commands);

  // One exchange asked for once (a bridge request's read or a scan's
  // probe): a reading operation at any address, in turns with the polls as
  // a command goes. Its reading is not published; `done` gets it on the
  // line's thread, or the refusal (non-empty) when it was not sent.
  struct ReadRequest {
    std::int32_t address = 0;
    const korvane::Operation* op = nullptr;  // a reading row of the core's table
    std::int32_t channel = 0;
    std::function<void(const korvane::OpResult& result, const std::string& refused)> done;
  };
  // At most this many one-off reads wait on one line: they are a person's
  // questions, and each costs the polls one exchange.
  static constexpr std::size_t MostWaitingReads = 8;
  // Queues a one-off read from any thread; refused at once (no `done`)
  // when the queue is full, the line is lost or a configured module at the
  // address is on probation.
  std::optional<Refusal> SubmitRead(ReadRequest read);

  // Before Start, or on the line's thread: Retake replaces it there.
  const LineConfig& config() const noexcept { return line_; }

  // A reload that keeps the line (its name, device and every setting of its
  // own as they are) with other modules: the line's thread takes them between two exchanges. A module
  // the same as before goes on as it was (its reads due when they were, its
  // probation, nothing published again); a changed one starts its reads
  // afresh at once and its topics that `next` no longer has are emptied; a
  // new one starts; a dropped one is "offline" and its topics are emptied.
  // Waits up to `within` for the thread to have taken them (it does later
  // otherwise: an open of the line in progress ends first); true when it has.
  bool Retake(const LineConfig& next, std::chrono::milliseconds within);
  // After Join: what this poller published that `next` (the line as a new
  // poller runs it; null: no such line any more) does not publish is
  // emptied, and its modules that `next` does not have are "offline".
  void Withdraw(const LineConfig* next);

  // A whole request came to the line's Modbus server (its thread): the
  // clock of the modules' modbus_silent.
  void NoteModbusRequest() { safe_.NoteModbusRequest(); }

  // Also given every reading and set result that goes to the broker, on the
  // line's thread: the module's address, the topic's operation ("ain",
  // "din", "dinx", "din4", "din16", "aout", "dout") and channel (-1 for the
  // words); and each module's availability as op "status", channel -1
  // (StatusOk while it answers, else why not). Each front end that answers
  // from the polls (the Modbus server, the web page) adds its own, before
  // Start(); they are called in the order they were added.
  using Observer = std::function<void(std::int32_t address, std::string_view op, std::int32_t channel,
                                      const MqttClient::Reading& reading)>;
  void AddObserver(Observer observer) { observers_.push_back(std::move(observer)); }
  // Also told, on the line's thread, when it has taken Retake's modules:
  // the line as it is now and the addresses of the modules that went on
  // unchanged (a front end that keeps a map of the modules makes it again).
  // Added before Start, like the observers.
  using RetakeHook = std::function<void(const LineConfig& line, const std::vector<std::int32_t>& kept)>;
  void AddRetakeHook(RetakeHook hook) { retake_hooks_.push_back(std::move(hook)); }

  // The gateway's counters (gateway/statistics.h), told of every exchange,
  // availability, open and loss of the line and output request; `line` is
  // this line's place in Config::lines. Before Start(); it must outlive the
  // poller.
  void set_statistics(Statistics* statistics, std::size_t line) {
    statistics_ = statistics;
    line_index_ = line;
  }

 private:
  struct Task {
    std::size_t module;  // in modules_
    Read read;
    std::chrono::steady_clock::time_point due;
    std::vector<std::size_t> slots;  // the broker's slots of its topics: 8 for ain8, else 1
  };
  struct Module {
    const ModuleConfig* config;
    std::size_t availability_slot;
    std::vector<std::size_t> tasks;  // in tasks_
    bool probation = false;
    std::chrono::milliseconds probe_every{0};
    std::chrono::steady_clock::time_point probe_due{};
    std::size_t next_probe = 0;                // which of its tasks probes next
    std::vector<std::size_t> output_slots{};   // the broker's slots of the outputs set so far...
    std::vector<std::string> output_topics{};  // ...and their topics
  };
  struct Waiting {
    SetRequest command;
    std::chrono::steady_clock::time_point since;
    bool follows = false;  // queued with the one before it, as one request
  };
  struct Opening;

  void Run();
  // A module of the line and its read tasks, due at `due`, into `modules` and `tasks`.
  void AddModule(const ModuleConfig& module, std::vector<Module>& modules, std::vector<Task>& tasks,
                 std::chrono::steady_clock::time_point due);
  // The line's thread takes Retake's line.
  void TakeModules(LineConfig next);
  // Empties what `module` published that `next` (its new configuration;
  // null: none) does not; without `next` it is "offline" as well.
  void WithdrawModule(const Module& module, const ModuleConfig* next);
  void Poll(korvane::Port& port, std::size_t index);
  void SetOutput(korvane::Port& port, const SetRequest& command);
  // What an exchange with `module` gave: probation, the line's loss, availability.
  void Answered(korvane::Port& port, std::size_t index, std::int32_t status);
  void LineLost();
  // The module's availability to the broker and the observers.
  void Availability(const Module& module, std::int32_t status);
  // Copies what Submit looks at (the silent modules, the line's loss) under the lock.
  void ShareState();
  // Waits until `until`, a command or a stop; and wakes at once when the
  // open line has input (dropped) or hangs up (the line's loss).
  void IdleWait(std::unique_lock<std::mutex>& lock, korvane::Port& port, std::chrono::steady_clock::time_point until);
  // Why a command for the module at `address` is not to be sent now, with
  // mutex_ held; nothing when it may be.
  std::optional<Refusal> SilentRefusal(std::int32_t address) const;
  // The same in a read's words.
  std::optional<Refusal> SilentReadRefusal(std::int32_t address) const;
  // The topic of a reading of this line (topics.h).
  std::string Topic(std::int32_t address, std::string_view op, std::int32_t channel) const;
  // Logs the first failure to open the line and the recovery after it.
  void NoteOpen(const korvane::Port& port, std::int32_t status);
  // The opener the port uses: opener_ on a thread of its own, abandoned when
  // a stop comes first.
  std::unique_ptr<korvane::Line> Open(std::int32_t number, std::int32_t baud, std::string* why);
  // A task's reading (one value per slot) to the broker and the observers.
  void Publish(const Task& task, const MqttClient::Reading& reading, const std::array<double, 8>& values);
  // The same status, no value, to every topic of a module's reads.
  void Offer(const Module& module, std::int32_t status);
  void RefuseOld(std::unique_lock<std::mutex>& lock);
  // Carries out the oldest one-off read (the lock released meanwhile).
  void OneRead(std::unique_lock<std::mutex>& lock, korvane::Port& port);
  // A write of the gateway's own (safe, initial, restore values): not to a
  // module on probation or a line that is down, which are owed it until the
  // module answers.
  void WriteOwn(korvane::Port& port, const SetRequest& command);
  // The safe values of a stop, with the reply waits that a stop cuts short
  // otherwise: one reply timeout per output at most.
  void WriteStopValues(korvane::Port& port);
  void Observe(std::int32_t address, std::string_view op, std::int32_t channel, const MqttClient::Reading& reading);
  // Submit's queueing, without the counting of refusals.
  std::optional<Refusal> Queue(std::vector<SetRequest> commands);
  // What became of an output request, to the statistics.
  void CountOutput(const SetRequest& command, const OutputResult& result);

  LineConfig line_;
  MqttClient& broker_;
  MqttClient::Log log_;
  korvane::Port::Opener opener_;
  std::vector<Task> tasks_;
  std::vector<Module> modules_;
  std::vector<Observer> observers_;
  std::vector<RetakeHook> retake_hooks_;
  Statistics* statistics_ = nullptr;
  std::size_t line_index_ = 0;
  SafeOutputs safe_;
  std::deque<SetRequest> own_;  // safe values due, the line's thread's: they go before the queue's sets

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Waiting> commands_;
  struct WaitingRead {
    ReadRequest read;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<WaitingRead> reads_;
  // Under mutex_ (ShareState): until when each module's sets are refused
  // (on probation), by index in modules_, and whether the line is lost; the
  // index of each address's module.
  std::vector<std::chrono::steady_clock::time_point> silent_until_;
  bool lost_ = false;
  std::array<int, 256> module_at_{};
  // Wakes the idle wait (IdleWait) for a command or a stop; -1: the wait
  // uses wake_ alone.
  int wake_fd_ = -1;
  std::shared_ptr<Opening> opening_;
  // Retake's line for the thread, and how many retakes were asked for and taken.
  std::optional<LineConfig> retake_;
  std::uint64_t retakes_asked_ = 0;
  std::uint64_t retakes_taken_ = 0;
  std::condition_variable retaken_;
  bool stop_ = false;
  // stop_ for the line's waits and clock, which look at it without the lock:
  // an exchange in progress ends at once when it is set.
  std::atomic<bool> stopping_{false};
  bool line_down_ = false;
  std::thread thread_;
};

}  // namespace korvane::cli::serve
