/*
 * Runs one thread per line, which does two kinds of work in turn: outputs queued by other threads
 * and reads that have come due. Submit and RequestStop change only state guarded by mutex_ and
 * then wake the thread, and Run drops that lock around an exchange. Waiting outputs go ahead of
 * reads. A result passes through NoteOpen, then to the broker, then to the observer if one is set.
 * Join returns only once a stop has been requested, since nothing else ends the loop.
 */
#include "serve_poller.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "connection.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "report.h"

namespace korvane::cli::serve {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// An output being carried out has already left the queue and does not count towards this limit.
constexpr std::size_t MostWaitingOutputs = 64;
// While the line cannot be opened it is tried again this often.
constexpr milliseconds ReopenEvery{1000};

}  // namespace

LinePoller::LinePoller(const LineConfig& line, Broker& broker, Broker::Log log, korvane::Port::Opener opener)
    : line_(line), broker_(broker), log_(std::move(log)), opener_(std::move(opener)) {
  if (!opener_) opener_ = korvane::Port::ComDeviceOpener(line_.device);
}

// Stopping comes first, or Join would wait forever; joining is needed because destroying a
// joinable std::thread terminates the process.
LinePoller::~LinePoller() {
  RequestStop();
  Join();
}

// Call once: assigning to thread_ while it is still joinable would terminate the process.
void LinePoller::Start() { thread_ = std::thread([this] { Run(); }); }

void LinePoller::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that the change cannot fall between Run's check of the condition and
    // its sleep, which would lose the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
}

void LinePoller::Join() {
  // The check makes this harmless before Start and on a second call, such as the destructor's
  // after an explicit Join.
  if (thread_.joinable()) thread_.join();
}

bool LinePoller::Submit(const OutputCommand& command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.size() >= MostWaitingOutputs) return false;
    commands_.push_back(command);
  }
  wake_.notify_all();
  return true;
}

std::string LinePoller::Topic(std::int32_t address, std::string_view op, std::int32_t channel) const {
  std::string topic = broker_.prefix() + "/" + line_.name + "/" + std::to_string(address) + "/" + std::string(op);
  // A negative channel leaves the last level out: address 3 gives ".../3/ain/2" for channel 2, but
  // ".../3/din16" for channel -1.
  if (channel >= 0) topic += "/" + std::to_string(channel);
  return topic;
}

void LinePoller::NoteOpen(const korvane::Port& port, std::int32_t status) {
  // Logs only changes: two failures to open followed by a success give one "cannot open" and one
  // "is open". Any status other than StatusPortNotOpen counts as open, even a failed exchange.
  if (status == StatusPortNotOpen && !line_down_) {
    log_("line " + line_.name + ": cannot open " + line_.device + OpenReason(port, line_.device) +
         "; trying again every second");
  } else if (status != StatusPortNotOpen && line_down_) {
    log_("line " + line_.name + ": " + line_.device + " is open");
  }
  // Needs no lock, as it is used only on the line's thread.
  line_down_ = status == StatusPortNotOpen;
}

void LinePoller::Poll(korvane::Port& port, const Task& task) {
  const std::int32_t address = task.module->address;
  const std::int32_t channel = task.read.channel;
  std::int32_t status = StatusOk;
  std::array<double, 8> values{};  // one per slot of the task
  switch (task.read.op) {
    case ReadOp::Ain: {
      const auto r = korvane::ADIn(port, address, channel);
      status = r.status;
      values[0] = r.value;
      break;
    }
    case ReadOp::Ain8: {
      const auto r = korvane::AD8In(port, address);
      status = r.status;
      std::copy(std::begin(r.value), std::end(r.value), values.begin());
      break;
    }
    case ReadOp::Din:
    case ReadOp::Dinx: {
      const bool ext = task.read.op == ReadOp::Dinx;
      const auto r = ext ? korvane::DigInExt(port, address, channel) : korvane::DigIn(port, address, channel);
      status = r.status;
      values[0] = r.value;
      break;
    }
    case ReadOp::Din4:
    case ReadOp::Din16: {
      const bool wide = task.read.op == ReadOp::Din16;
      const auto r = wide ? korvane::Dig16In(port, address) : korvane::Dig4In(port, address);
      status = r.status;
      values[0] = r.value;
      break;
    }
  }
  NoteOpen(port, status);
  Broker::Reading reading{status, 0, std::chrono::system_clock::now()};
  for (std::size_t i = 0; i < task.slots.size(); ++i) {
    reading.value = values[i];
    broker_.Offer(task.slots[i], reading);
    if (observer_) {
      const bool ain8 = task.read.op == ReadOp::Ain8;
      // An ain8 read is reported as eight single "ain" channels, 0 to 7, matching the topics Run
      // gave its slots.
      observer_(address, ain8 ? "ain" : ReadOpName(task.read.op), ain8 ? static_cast<std::int32_t>(i) : channel, reading);
    }
  }
}

void LinePoller::SetOutput(korvane::Port& port, const OutputCommand& command) {
  std::int32_t status = StatusOk;
  double value = 0;
  if (command.analog) {
    status = korvane::DAOut(port, command.address, command.channel, static_cast<float>(command.value)).status;
    value = command.value;
  } else {
    // Any nonzero value switches the output on, so 0.2 is sent and published as 1.
    const std::int32_t state = command.value != 0 ? 1 : 0;
    status = korvane::DigOut(port, command.address, command.channel, state).status;
    value = state;
  }
  NoteOpen(port, status);
  const std::size_t slot = broker_.Slot(Topic(command.address, command.analog ? "aout" : "dout", command.channel));
  const Broker::Reading reading{status, value, std::chrono::system_clock::now()};
  broker_.Offer(slot, reading, true);
  if (observer_) observer_(command.address, command.analog ? "aout" : "dout", command.channel, reading);
  // Comes last, so the broker and the observer have the result before the submitter hears of it.
  if (command.done) command.done(status);
}

void LinePoller::Run() {
  // Linux refuses thread names over 15 characters; "line:" takes five, leaving ten for the line's
  // name.
  pthread_setname_np(pthread_self(), ("line:" + line_.name).substr(0, 15).c_str());
  korvane::Port port(opener_);
  port.set_reply_deadline_ms(line_.timeout_ms);
  NoteOpen(port, port.InitPort(0, line_.baud) == 0 ? StatusOk : StatusPortNotOpen);

  std::vector<Task> tasks;
  const auto start = steady_clock::now();
  for (const ModuleConfig& module : line_.modules) {
    for (const Read& read : module.reads) {
      // The module pointer stays valid because line_ is this object's own copy. Sharing one start
      // time makes every read due at once.
      Task task{&module, read, start, {}};
      if (read.op == ReadOp::Ain8) {
        for (std::int32_t c = 0; c < 8; ++c) task.slots.push_back(broker_.Slot(Topic(module.address, "ain", c)));
      } else {
        task.slots.push_back(broker_.Slot(Topic(module.address, ReadOpName(read.op), read.channel)));
      }
      tasks.push_back(std::move(task));
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!commands_.empty()) {
      const OutputCommand command = commands_.front();
      commands_.pop_front();
      // Released for the exchange so that Submit and RequestStop need not wait for the line.
      lock.unlock();
      SetOutput(port, command);
      lock.lock();
      continue;
    }
    // Among equal due times the first wins, so the first round follows the order of the
    // configuration.
    auto next = std::min_element(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) { return a.due < b.due; });
    const auto now = steady_clock::now();
    if (next == tasks.end() || next->due > now) {
      // With no reads configured the thread still wakes for outputs, and otherwise once a second.
      const auto until = next == tasks.end() ? now + milliseconds(1000) : next->due;
      wake_.wait_until(lock, until, [this] { return stop_ || !commands_.empty(); });
      continue;
    }
    lock.unlock();
    // A read due at 0 ms with an interval of 100 is next due at 100 if the exchange ends at 30,
    // but at 250 if it ends at 250.
    Poll(port, *next);
    // Behind schedule (a slow line): the next poll counts from now, so that
    // the reads take turns rather than pile up.
    next->due = std::max(next->due + milliseconds(next->read.every_ms), steady_clock::now());
    if (line_down_) {
      // Holds back reads only, and leaves those due later than that alone; a queued output still
      // tries the line at once.
      for (Task& task : tasks) task.due = std::max(task.due, steady_clock::now() + ReopenEvery);
    }
    lock.lock();
  }
}

}  // namespace korvane::cli::serve
