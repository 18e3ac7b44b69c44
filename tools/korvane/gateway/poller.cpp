// SPDX-License-Identifier: MIT
#include "gateway/poller.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "common/connection.h"
#include "common/report.h"
#include "common/stoppable.h"
#include "gateway/reload.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "korvane/lines/open_line.h"
#include "korvane/transaction.h"

namespace korvane::cli::serve {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// While the line cannot be opened it is tried again this often.
constexpr milliseconds ReopenEvery{1000};
// A module on probation is probed this long after its silence first, then
// twice as late each time up to the line's probe_max.
constexpr milliseconds FirstProbe{1000};
// True once the gateway is asked to stop: the poller's port ends its exchange then.
StopRequest StopFlag(const std::atomic<bool>& stopping) {
  return [&stopping] { return stopping.load(std::memory_order_relaxed); };
}

void WakeFd(int fd) {
  const std::uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Full: a wake-up is waiting already.
  }
}

}  // namespace

// One open of the line, on a thread of its own: a connect that the device
// server never answers must not hold up a stop.
struct LinePoller::Opening {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool abandoned = false;
  std::unique_ptr<korvane::Line> line;
  std::string why;
};

LinePoller::LinePoller(const LineConfig& line, MqttClient& broker, MqttClient::Log log, korvane::Port::Opener opener)
    : line_(line),
      broker_(broker),
      log_(std::move(log)),
      opener_(std::move(opener)),
      safe_(
          line_, [&broker] { return broker.DownSince(); }, log_) {
  if (!opener_) {
    opener_ = line_.rs485.on() ? korvane::FixedDeviceOpener(line_.device, line_.rs485)
                               : korvane::Port::FixedLineOpener(line_.device);
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  module_at_.fill(-1);
  const auto start = steady_clock::now();
  for (const ModuleConfig& module : line_.modules) {
    if (module.address >= 0 && module.address < static_cast<std::int32_t>(module_at_.size())) {
      module_at_[static_cast<std::size_t>(module.address)] = static_cast<int>(modules_.size());
    }
    AddModule(module, modules_, tasks_, start);
  }
  silent_until_.assign(modules_.size(), steady_clock::time_point{});
}

void LinePoller::AddModule(const ModuleConfig& module, std::vector<Module>& modules, std::vector<Task>& tasks,
                           steady_clock::time_point due) {
  Module state{
      &module, broker_.AvailabilitySlot(AvailabilityTopic(broker_.prefix(), line_.name, module.address)), {}, {}};
  for (const Read& read : module.reads) {
    Task task{modules.size(), read, due, {}};
    if (read.op == korvane::Op::AD8In) {
      for (std::int32_t c = 0; c < 8; ++c) {
        task.slots.push_back(broker_.Slot(Topic(module.address, korvane::OperationOf(korvane::Op::ADIn).key, c)));
      }
    } else {
      task.slots.push_back(broker_.Slot(Topic(module.address, read.row().key, read.channel)));
    }
    state.tasks.push_back(tasks.size());
    tasks.push_back(std::move(task));
  }
  modules.push_back(std::move(state));
}

bool LinePoller::Retake(const LineConfig& next, milliseconds within) {
  std::unique_lock<std::mutex> lock(mutex_);
  retake_ = next;
  const std::uint64_t ticket = ++retakes_asked_;
  wake_.notify_all();
  WakeFd(wake_fd_);
  return retaken_.wait_for(lock, within, [&] { return retakes_taken_ >= ticket || stop_; }) && !stop_;
}

void LinePoller::TakeModules(LineConfig next) {
  const auto now = steady_clock::now();
  std::vector<Module> modules;
  std::vector<Task> tasks;
  std::vector<std::int32_t> kept;
  std::vector<bool> taken(modules_.size(), false);
  for (const ModuleConfig& config : next.modules) {
    std::size_t old = 0;
    while (old < modules_.size() && modules_[old].config->address != config.address) ++old;
    if (old < modules_.size()) taken[old] = true;
    if (old < modules_.size() && *modules_[old].config == config) {
      // Unchanged: its state and its reads' due times go on as they were.
      Module module = modules_[old];
      module.config = &config;
      module.tasks.clear();
      for (const std::size_t t : modules_[old].tasks) {
        Task task = tasks_[t];
        task.module = modules.size();
        module.tasks.push_back(tasks.size());
        tasks.push_back(std::move(task));
      }
      modules.push_back(std::move(module));
      kept.push_back(config.address);
      continue;
    }
    if (old < modules_.size()) WithdrawModule(modules_[old], &config);
    AddModule(config, modules, tasks, now);
  }
  for (std::size_t old = 0; old < modules_.size(); ++old) {
    if (!taken[old]) WithdrawModule(modules_[old], nullptr);
  }
  {
    // Submit reads the line's words and the index of the modules meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    line_ = std::move(next);  // the modules keep their place: `modules` points into them
    modules_ = std::move(modules);
    tasks_ = std::move(tasks);
    module_at_.fill(-1);
    for (std::size_t m = 0; m < modules_.size(); ++m) {
      const std::int32_t address = modules_[m].config->address;
      if (address >= 0 && address < static_cast<std::int32_t>(module_at_.size())) {
        module_at_[static_cast<std::size_t>(address)] = static_cast<int>(m);
      }
    }
    silent_until_.assign(modules_.size(), steady_clock::time_point{});
  }
  ShareState();
  for (const RetakeHook& hook : retake_hooks_) hook(line_, kept);
  // The new and changed modules' initial values, before their first polls.
  for (SetRequest& command : safe_.Retake(kept)) own_.push_back(std::move(command));
}

void LinePoller::WithdrawModule(const Module& module, const ModuleConfig* next) {
  const std::int32_t address = module.config->address;
  const std::set<std::string> keep =
      next != nullptr ? ModuleTopics(broker_.prefix(), line_, *next) : std::set<std::string>{};
  for (const std::size_t t : module.tasks) {
    const Task& task = tasks_[t];
    const bool ain8 = task.read.op == korvane::Op::AD8In;
    for (std::size_t i = 0; i < task.slots.size(); ++i) {
      const std::string topic = Topic(address, ain8 ? korvane::OperationOf(korvane::Op::ADIn).key : task.read.row().key,
                                      ain8 ? static_cast<std::int32_t>(i) : task.read.channel);
      if (!keep.count(topic)) broker_.Clear(task.slots[i]);
    }
  }
  for (std::size_t o = 0; o < module.output_slots.size(); ++o) {
    if (!keep.count(module.output_topics[o])) broker_.Clear(module.output_slots[o]);
  }
  if (next == nullptr)
    broker_.Offer(module.availability_slot, {StatusPortNotOpen, 0, std::chrono::system_clock::now()});
}

void LinePoller::Withdraw(const LineConfig* next) {
  for (const Module& module : modules_) {
    const ModuleConfig* same = nullptr;
    if (next != nullptr) {
      for (const ModuleConfig& config : next->modules) {
        if (config.address == module.config->address) same = &config;
      }
    }
    WithdrawModule(module, same);
  }
}

LinePoller::~LinePoller() {
  RequestStop();
  Join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void LinePoller::Start() {
  thread_ = std::thread([this] { Run(); });
}

void LinePoller::RequestStop() {
  std::shared_ptr<Opening> opening;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    stopping_ = true;
    opening = opening_;
  }
  wake_.notify_all();
  WakeFd(wake_fd_);
  if (opening) {
    std::lock_guard<std::mutex> lock(opening->mutex);
    opening->abandoned = true;
    opening->done_cv.notify_all();
  }
}

void LinePoller::Join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<LinePoller::Refusal> LinePoller::SilentRefusal(std::int32_t address) const {
  if (lost_) {
    return Refusal{"line " + line_.name + " is lost (" + line_.device + "); no output is set until it is back", true};
  }
  const int index = address >= 0 && address < static_cast<std::int32_t>(module_at_.size())
                        ? module_at_[static_cast<std::size_t>(address)]
                        : -1;
  if (index >= 0 && steady_clock::now() < silent_until_[static_cast<std::size_t>(index)]) {
    return Refusal{"module " + std::to_string(address) + " on line " + line_.name +
                       " does not answer (offline); its outputs are not set until it answers a probe",
                   true};
  }
  return std::nullopt;
}

std::optional<LinePoller::Refusal> LinePoller::Submit(std::vector<SetRequest> commands) {
  const SetOrigin origin = commands.empty() ? SetOrigin::Message : commands.front().origin;
  const std::size_t count = commands.size();
  auto refusal = Queue(std::move(commands));
  if (refusal && statistics_ != nullptr) statistics_->OutputsRefused(line_index_, origin, count);
  return refusal;
}

void LinePoller::CountOutput(const SetRequest& command, const OutputResult& result) {
  if (statistics_ != nullptr) statistics_->Output(line_index_, command.origin, result);
}

std::optional<LinePoller::Refusal> LinePoller::Queue(std::vector<SetRequest> commands) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stopped (a reload drops or restarts the line): nobody would carry it out.
    if (stop_) return Refusal{"line " + line_.name + " is stopping", false};
    for (const SetRequest& command : commands) {
      if (auto refusal = SilentRefusal(command.address)) return refusal;
    }
    if (commands.size() > MostWaitingOutputs - std::min(commands_.size(), MostWaitingOutputs)) {
      return Refusal{"too many outputs are waiting on line " + line_.name, false};
    }
    const auto now = steady_clock::now();
    bool first = true;
    for (SetRequest& command : commands) {
      commands_.push_back({std::move(command), now, !first});
      first = false;
    }
  }
  wake_.notify_all();
  WakeFd(wake_fd_);
  return std::nullopt;
}

std::optional<LinePoller::Refusal> LinePoller::SilentReadRefusal(std::int32_t address) const {
  if (!SilentRefusal(address)) return std::nullopt;
  if (lost_)
    return Refusal{"line " + line_.name + " is lost (" + line_.device + "); nothing is read until it is back", true};
  return Refusal{"module " + std::to_string(address) + " on line " + line_.name +
                     " does not answer (offline); it is read again when it answers a probe",
                 true};
}

std::optional<LinePoller::Refusal> LinePoller::SubmitRead(ReadRequest read) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto refusal = SilentReadRefusal(read.address)) return refusal;
    if (stop_) return Refusal{"the gateway is stopping", false};
    if (reads_.size() >= MostWaitingReads) {
      return Refusal{"too many reads are waiting on line " + line_.name, false};
    }
    reads_.push_back({std::move(read), steady_clock::now()});
  }
  wake_.notify_all();
  WakeFd(wake_fd_);
  return std::nullopt;
}

void LinePoller::OneRead(std::unique_lock<std::mutex>& lock, korvane::Port& port) {
  ReadRequest read = std::move(reads_.front().read);
  reads_.pop_front();
  // The module may have fallen silent (or the line been lost) while it waited.
  const std::optional<Refusal> silent = SilentReadRefusal(read.address);
  const std::int32_t silence = lost_ ? StatusPortNotOpen : StatusNoReply;
  lock.unlock();
  korvane::OpResult result;
  if (silent) {
    result.status = static_cast<korvane::Status>(silence);
  } else {
    const auto began = steady_clock::now();
    result = korvane::Perform(port, *read.op, {read.address, read.channel, 0.0f, 0});
    // The line's busy time counts it; a scan's address has no series of its own.
    if (statistics_ != nullptr && !stopping_.load(std::memory_order_relaxed)) {
      statistics_->Exchange(line_index_, read.address, read.op->op, result.status, steady_clock::now() - began);
    }
    // The line's loss shows here as it does in a poll's.
    if (result.status == StatusNoReply && port.EnsurePortOpen() == nullptr) result.status = StatusPortNotOpen;
    if (result.status == StatusPortNotOpen) {
      NoteOpen(port, result.status);
      LineLost();
    }
  }
  const std::string why = silent                                      ? silent->why
                          : stopping_.load(std::memory_order_relaxed) ? std::string("the gateway is stopping")
                                                                      : std::string();
  if (read.done) read.done(result, why);
  lock.lock();
}

void LinePoller::ShareState() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t m = 0; m < modules_.size(); ++m) {
    // A module without reads has no probes but its sets: one may go out
    // each time a probe would.
    const Module& module = modules_[m];
    silent_until_[m] = !module.probation      ? steady_clock::time_point{}
                       : module.tasks.empty() ? module.probe_due
                                              : steady_clock::time_point::max();
  }
  lost_ = line_down_;
}

void LinePoller::Availability(const Module& module, std::int32_t status) {
  const MqttClient::Reading reading{status, 0, std::chrono::system_clock::now()};
  broker_.Offer(module.availability_slot, reading);
  Observe(module.config->address, "status", -1, reading);
  if (statistics_ != nullptr) statistics_->Availability(line_index_, module.config->address, status == StatusOk);
}

std::string LinePoller::Topic(std::int32_t address, std::string_view op, std::int32_t channel) const {
  return ReadingTopic(broker_.prefix(), line_.name, address, op, channel);
}

std::unique_ptr<korvane::Line> LinePoller::Open(std::int32_t number, std::int32_t baud, std::string* why) {
  auto opening = std::make_shared<Opening>();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) {
      if (why != nullptr) *why = "the gateway is stopping";
      return nullptr;
    }
    opening_ = opening;
  }
  try {
    std::thread([opening, opener = opener_, number, baud] {
      std::string reason;
      auto line = opener(number, baud, &reason);
      std::lock_guard<std::mutex> lock(opening->mutex);
      opening->line = std::move(line);
      opening->why = std::move(reason);
      opening->done = true;
      opening->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: open here, as a stop would have to wait anyway.
    std::lock_guard<std::mutex> lock(mutex_);
    opening_.reset();
    auto line = opener_(number, baud, why);
    if (!line) return nullptr;
    safe_.LineOpened();
    return std::make_unique<StoppableLine>(std::move(line), StopFlag(stopping_));
  }
  std::unique_ptr<korvane::Line> line;
  std::string reason = "the gateway is stopping";
  {
    std::unique_lock<std::mutex> lock(opening->mutex);
    opening->done_cv.wait(lock, [&] { return opening->done || opening->abandoned; });
    // Abandoned: the thread ends on its own and closes what it opened, if anything.
    if (opening->done) {
      line = std::move(opening->line);
      reason = opening->why;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opening_.reset();
  }
  if (why != nullptr) *why = reason;
  if (!line) return nullptr;
  safe_.LineOpened();
  return std::make_unique<StoppableLine>(std::move(line), StopFlag(stopping_));
}

void LinePoller::NoteOpen(const korvane::Port& port, std::int32_t status) {
  if (status == StatusPortNotOpen && !line_down_) {
    log_("line " + line_.name + ": cannot open " + line_.device + OpenReason(port, line_.device) +
         "; trying again every second");
  } else if (status != StatusPortNotOpen && line_down_) {
    log_("line " + line_.name + ": " + line_.device + " is open");
  }
  const bool was_down = std::exchange(line_down_, status == StatusPortNotOpen);
  if (statistics_ != nullptr && was_down != line_down_) statistics_->LineOpen(line_index_, !line_down_);
}

void LinePoller::Publish(const Task& task, const MqttClient::Reading& reading, const std::array<double, 8>& values) {
  const std::int32_t address = modules_[task.module].config->address;
  const bool ain8 = task.read.op == korvane::Op::AD8In;
  MqttClient::Reading one = reading;
  for (std::size_t i = 0; i < task.slots.size(); ++i) {
    one.value = values[i];
    broker_.Offer(task.slots[i], one);
    Observe(address, ain8 ? korvane::OperationOf(korvane::Op::ADIn).key : task.read.row().key,
            ain8 ? static_cast<std::int32_t>(i) : task.read.channel, one);
  }
}

void LinePoller::Observe(std::int32_t address, std::string_view op, std::int32_t channel,
                         const MqttClient::Reading& reading) {
  for (const Observer& observer : observers_) observer(address, op, channel, reading);
}

void LinePoller::Offer(const Module& module, std::int32_t status) {
  const MqttClient::Reading reading{status, 0, std::chrono::system_clock::now()};
  for (const std::size_t task : module.tasks) Publish(tasks_[task], reading, {});
}

void LinePoller::LineLost() {
  line_down_ = true;
  if (statistics_ != nullptr) statistics_->LineOpen(line_index_, false);
  for (Module& module : modules_) {
    Offer(module, StatusPortNotOpen);
    // What an output was set to says nothing of it once the line is gone
    // (the module may be powered off and on again): its topic says so too.
    for (const std::size_t slot : module.output_slots) {
      broker_.Offer(slot, {StatusPortNotOpen, 0, std::chrono::system_clock::now()});
    }
    Availability(module, StatusPortNotOpen);
    // Once the line is back every module is read at once.
    module.probation = false;
    safe_.Away(module.config->address);
  }
  const auto later = steady_clock::now() + ReopenEvery;
  for (Task& task : tasks_) task.due = std::max(task.due, later);
  ShareState();
}

void LinePoller::Answered(korvane::Port& port, std::size_t index, std::int32_t status) {
  // Silence on a line that is gone is the line's loss, not the module's.
  if (status == StatusNoReply && port.EnsurePortOpen() == nullptr) status = StatusPortNotOpen;
  NoteOpen(port, status);
  if (status == StatusPortNotOpen) {
    LineLost();
    return;
  }
  Module& module = modules_[index];
  const auto now = steady_clock::now();
  if (status == StatusNoReply) {
    if (!module.probation) {
      module.probation = true;
      module.probe_every = FirstProbe;
      module.probe_due = now + module.probe_every;
      ShareState();  // its sets are refused from now on, before its topics say why
      safe_.Away(module.config->address);
      Offer(module, StatusNoReply);
      log_("line " + line_.name + ": module " + std::to_string(module.config->address) +
           " does not answer; its reads stop, probing it from time to time");
    } else {
      module.probe_every = std::min(module.probe_every * 2, milliseconds(line_.probe_max_ms));
    }
    module.probe_due = now + module.probe_every;
  } else if (module.probation) {
    module.probation = false;
    for (const std::size_t task : module.tasks) tasks_[task].due = now;
    log_("line " + line_.name + ": module " + std::to_string(module.config->address) + " answers again");
  }
  Availability(module, status == StatusNoReply ? StatusNoReply : StatusOk);
  ShareState();
  // Back after silence or a lost line (perhaps a power cycle, its outputs at
  // 0): its restore values before its reads resume.
  if (status != StatusNoReply) {
    for (const SetRequest& command : safe_.Answered(module.config->address)) WriteOwn(port, command);
  }
}

void LinePoller::Poll(korvane::Port& port, std::size_t index) {
  const Task& task = tasks_[index];
  const std::int32_t address = modules_[task.module].config->address;
  const std::int32_t channel = task.read.channel;
  // The read's row of the core's table: one value per slot of the task.
  const auto began = steady_clock::now();
  const korvane::OpResult r = korvane::Perform(port, task.read.row(), {address, channel, 0.0f, 0});
  const auto took = steady_clock::now() - began;
  const std::int32_t status = r.status;
  const std::array<double, 8>& values = r.values;
  // An exchange the stop cut short says nothing of the module.
  if (stopping_.load(std::memory_order_relaxed)) return;
  if (statistics_ != nullptr) statistics_->Exchange(line_index_, address, task.read.op, status, took);
  Publish(task, {status, 0, std::chrono::system_clock::now()}, values);
  Answered(port, task.module, status);
}

void LinePoller::SetOutput(korvane::Port& port, const SetRequest& command) {
  OutputResult result;
  const auto began = steady_clock::now();
  if (command.analog) {
    result.status = korvane::DAOut(port, command.address, command.channel, static_cast<float>(command.value)).status;
    result.value = command.value;
  } else {
    const std::int32_t state = command.value != 0 ? 1 : 0;
    result.status = korvane::DigOut(port, command.address, command.channel, state).status;
    result.value = state;
  }
  if (statistics_ != nullptr) {
    statistics_->Exchange(line_index_, command.address, command.analog ? korvane::Op::DAOut : korvane::Op::DigOut,
                          result.status, steady_clock::now() - began);
  }
  CountOutput(command, result);
  const std::string_view key = korvane::OperationOf(command.analog ? korvane::Op::DAOut : korvane::Op::DigOut).key;
  const std::size_t slot = broker_.Slot(Topic(command.address, key, command.channel));
  const MqttClient::Reading reading{result.status, result.value, std::chrono::system_clock::now(),
                                    CauseOf(command.origin)};
  safe_.Written(command, result.status);
  broker_.Offer(slot, reading, true);
  Observe(command.address, key, command.channel, reading);
  for (std::size_t m = 0; m < modules_.size(); ++m) {
    if (modules_[m].config->address != command.address) continue;
    std::vector<std::size_t>& outputs = modules_[m].output_slots;
    if (std::find(outputs.begin(), outputs.end(), slot) == outputs.end()) {
      outputs.push_back(slot);
      modules_[m].output_topics.push_back(Topic(command.address, key, command.channel));
    }
    Answered(port, m, result.status);
  }
  if (command.done) command.done(result);
}

void LinePoller::RefuseOld(std::unique_lock<std::mutex>& lock) {
  const auto oldest = steady_clock::now() - MostOutputWait;
  std::vector<SetRequest> refused;
  // The rest of a request whose first command went out is carried out
  // whole, however long it waits.
  while (!commands_.empty() && (stop_ || (commands_.front().since < oldest && !commands_.front().follows))) {
    // With the rest of its request: none of it goes out.
    do {
      refused.push_back(std::move(commands_.front().command));
      commands_.pop_front();
    } while (!commands_.empty() && commands_.front().follows);
  }
  std::vector<ReadRequest> reads;
  while (!reads_.empty() && (stop_ || reads_.front().since < oldest)) {
    reads.push_back(std::move(reads_.front().read));
    reads_.pop_front();
  }
  if (refused.empty() && reads.empty()) return;
  lock.unlock();
  const std::string why = stop_ ? "the gateway is stopping"
                                : "it waited more than " + std::to_string(MostOutputWait.count()) +
                                      " ms for its turn on line " + line_.name;
  for (const SetRequest& command : refused) {
    const OutputResult result{why, 0, command.value};
    CountOutput(command, result);
    if (command.done) command.done(result);
  }
  for (const ReadRequest& read : reads) {
    if (read.done) read.done({}, why);
  }
  lock.lock();
}

void LinePoller::IdleWait(std::unique_lock<std::mutex>& lock, korvane::Port& port, steady_clock::time_point until) {
  const int fd = port.IdleDescriptor();
  if (fd < 0 || wake_fd_ < 0) {
    wake_.wait_until(lock, until,
                     [this] { return stop_ || !commands_.empty() || !reads_.empty() || retake_.has_value(); });
    return;
  }
  // A Submit or stop from now on leaves the eventfd readable: none is missed.
  lock.unlock();
  const auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  const int ready = poll(fds, 2, static_cast<int>(std::clamp<std::int64_t>(left, 0, 1000)));
  if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    if (read(wake_fd_, &count, sizeof count) < 0) {
      // Taken already: what it stands for is read under the lock.
    }
  }
  const int events = ready > 0 ? fds[1].revents : 0;
  // Input nobody asked for is dropped (a late reply: the guard starts
  // again); a hang-up is the line's loss, seen now rather than at the next poll.
  if (events != 0 && (!port.TakeIdleInput() || (events & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
    port.ClosePort();
    if (!line_down_) log_("line " + line_.name + ": " + line_.device + " is gone; trying again every second");
    LineLost();
  }
  lock.lock();
}

void LinePoller::WriteOwn(korvane::Port& port, const SetRequest& command) {
  if (line_down_) return;
  for (const Module& module : modules_) {
    if (module.config->address == command.address && module.probation) return;
  }
  SetOutput(port, command);
}

void LinePoller::WriteStopValues(korvane::Port& port) {
  const std::vector<SetRequest> writes = safe_.AtStop();
  if (writes.empty()) return;
  const auto start = steady_clock::now();
  // The waits go back to the line's timeout; a line that is lost or being
  // opened still gives up at once (Open() refuses while stopping).
  stopping_ = false;
  std::size_t acknowledged = 0;
  std::size_t not_sent = 0;
  // A module that does not answer one safe value is sent no more: each would
  // cost a timeout, and the line's quiet time after it, for nothing.
  std::vector<std::int32_t> silent;
  for (const SetRequest& command : writes) {
    if (std::find(silent.begin(), silent.end(), command.address) != silent.end()) {
      ++not_sent;
      continue;
    }
    SetRequest own = command;
    std::int32_t status = StatusOk;
    own.done = [&status](const OutputResult& r) { status = r.refused.empty() ? r.status : StatusNoReply; };
    SetOutput(port, own);
    if (status == StatusOk) {
      ++acknowledged;
    } else if (status == StatusNoReply || status == StatusPortNotOpen) {
      silent.push_back(command.address);
    }
  }
  stopping_ = true;
  const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  log_("line " + line_.name + ": stop: " + std::to_string(acknowledged) + " of " + std::to_string(writes.size()) +
       " safe value(s) acknowledged in " + std::to_string(ms) + " ms" +
       (not_sent > 0 ? "; " + std::to_string(not_sent) + " not sent to modules that did not answer" : ""));
}

void LinePoller::Run() {
  pthread_setname_np(pthread_self(), ("line:" + line_.name).substr(0, 15).c_str());
  StoppableClock clock(StopFlag(stopping_));
  korvane::Port port(
      [this](std::int32_t number, std::int32_t baud, std::string* why) { return Open(number, baud, why); }, clock);
  port.set_reply_deadline_ms(line_.timeout_ms);
  port.set_late_reply_guard(true);
  if (port.InitPort(0, line_.baud) != 0) {
    NoteOpen(port, StatusPortNotOpen);
    LineLost();
  } else if (statistics_ != nullptr) {
    statistics_->LineOpen(line_index_, true);
  }
  // The initial values before the first polls; owed while the line is down.
  for (const SetRequest& command : safe_.AtStart()) {
    if (!line_down_ && !stopping_) WriteOwn(port, command);
  }

  bool set_since_poll = false;  // a command went out since the last poll
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    RefuseOld(lock);
    if (stop_) break;
    if (retake_) {
      LineConfig next = std::move(*retake_);
      retake_.reset();
      lock.unlock();
      TakeModules(std::move(next));
      lock.lock();
      ++retakes_taken_;
      retaken_.notify_all();
      continue;
    }
    // The read due first among the modules that answer, and the probe due
    // first among those on probation.
    const auto now = steady_clock::now();
    std::size_t next = tasks_.size();
    auto next_due = now + milliseconds(1000);
    bool probe = false;
    for (std::size_t t = 0; t < tasks_.size(); ++t) {
      if (!modules_[tasks_[t].module].probation && tasks_[t].due < next_due) {
        next = t;
        next_due = tasks_[t].due;
      }
    }
    for (Module& module : modules_) {
      if (module.probation && !module.tasks.empty() && module.probe_due < next_due) {
        next = module.tasks[module.next_probe % module.tasks.size()];
        next_due = module.probe_due;
        probe = true;
      }
    }
    const bool poll_due = next < tasks_.size() && next_due <= now;
    if (safe_.active()) {
      for (SetRequest& command : safe_.Due(now)) own_.push_back(std::move(command));
      next_due = std::min(next_due, safe_.NextDue(now));
    }
    if ((!own_.empty() || !commands_.empty()) && (!set_since_poll || !poll_due)) {
      const bool own = !own_.empty();
      const SetRequest command = std::move(own ? own_.front() : commands_.front().command);
      if (own) {
        own_.pop_front();
      } else {
        commands_.pop_front();
      }
      // A queued command whose module fell silent (or whose line was lost)
      // while it waited: it would only cost the line a timeout.
      const std::optional<Refusal> silent = own ? std::nullopt : SilentRefusal(command.address);
      const std::int32_t silence = lost_ ? StatusPortNotOpen : StatusNoReply;
      lock.unlock();
      if (silent) {
        const OutputResult result{silent->why, silence, command.value};
        CountOutput(command, result);
        if (command.done) command.done(result);
        lock.lock();
        continue;
      }
      if (own) {
        WriteOwn(port, command);
      } else {
        SetOutput(port, command);
      }
      set_since_poll = true;
      lock.lock();
      continue;
    }
    if (!reads_.empty() && (!set_since_poll || !poll_due)) {
      OneRead(lock, port);
      set_since_poll = true;
      continue;
    }
    if (!poll_due) {
      // No command is waiting here: one that comes meanwhile goes out at once.
      IdleWait(lock, port, next_due);
      continue;
    }
    lock.unlock();
    if (probe) ++modules_[tasks_[next].module].next_probe;
    Poll(port, next);
    set_since_poll = false;
    Task& task = tasks_[next];
    // Behind schedule (a slow line): the next poll counts from now, so that
    // the reads take turns rather than pile up.
    task.due = std::max(task.due + milliseconds(task.read.every_ms), steady_clock::now());
    lock.lock();
  }
  RefuseOld(lock);
  lock.unlock();
  WriteStopValues(port);
}

}  // namespace korvane::cli::serve
