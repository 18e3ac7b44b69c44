// SPDX-License-Identifier: MIT
#include "sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace korvane::sim {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Reads errno as it stands, so call it straight after the failing call, before anything else can
// overwrite it.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Resetting to -1 makes a second call do nothing, which lets a hang-up and a later Stop() both
// close the line.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Bytes waiting to go out at a time, in the order they were scheduled.
struct Pending {
  SteadyTime at;
  std::string bytes;
  // Takes effect only once all bytes already due have been written or dropped.
  bool hang_up = false;
};

}  // namespace

// bus_ and line_ are initialised before options_, so `options` is still intact when its clock is
// read and is moved from last.
Simulator::Simulator(const BusConfig& config, SimulatorOptions options)
    : bus_(config, options.clock ? *options.clock : SteadyClock()), line_(config.line), options_(std::move(options)) {
  // A constructor that throws never runs the destructor, so this guard closes whichever
  // pseudo-terminal ends are open at that point.
  struct Guard {
    Simulator* sim = nullptr;
    bool armed = true;
    ~Guard() {
      if (armed) sim->CloseLine();
    }
  } guard{this};

  master_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_fd_ < 0) ThrowErrno("posix_openpt");
  if (::grantpt(master_fd_) != 0) ThrowErrno("grantpt");
  if (::unlockpt(master_fd_) != 0) ThrowErrno("unlockpt");
  char name[PATH_MAX];
  if (::ptsname_r(master_fd_, name, sizeof name) != 0) ThrowErrno("ptsname_r");
  device_path_ = name;
  // Serve() relies on O_NONBLOCK: a blocking write to a host that is not reading would hold up
  // both the schedule and the wake-up from Stop().
  if (::fcntl(master_fd_, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(master_fd_, F_SETFL, ::fcntl(master_fd_, F_GETFL) | O_NONBLOCK) != 0)
    ThrowErrno("fcntl");

  slave_fd_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (slave_fd_ < 0) ThrowErrno("open pseudo-terminal slave");
  // Raw mode keeps the terminal layer from echoing replies back to the master or translating bytes
  // such as CR and LF.
  termios tio{};
  if (::tcgetattr(slave_fd_, &tio) != 0) ThrowErrno("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave_fd_, TCSANOW, &tio) != 0) ThrowErrno("tcsetattr");

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) ThrowErrno("eventfd");

  // Set before the thread starts, because Serve() may clear it on a hang-up and a later store here
  // would undo that.
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  guard.armed = false;
}

Simulator::~Simulator() { Stop(); }

void Simulator::Stop() {
  // Concurrent callers block until the first one has finished, so the line is closed for each of
  // them on return.
  std::call_once(stop_once_, [this] {
    if (thread_.joinable()) {
      // An eventfd takes exactly eight bytes per write, hence the 64-bit type.
      std::uint64_t one = 1;
      ssize_t n = ::write(wake_fd_, &one, sizeof one);
      (void)n;
      // Joining comes before closing, so Serve() never polls or reads a descriptor that has been
      // closed or reused.
      thread_.join();
    }
    CloseLine();
    CloseFd(wake_fd_);
    running_ = false;
  });
}

void Simulator::CloseLine() {
  CloseFd(master_fd_);
  CloseFd(slave_fd_);
}

void Simulator::Serve() {
  // These locals belong to the serving thread alone and need no lock; the assembler outlives a
  // single read because its input arrives in arbitrary pieces.
  FrameAssembler assembler;
  std::deque<Pending> schedule;  // in time order
  std::string out;               // due, not yet accepted by the pseudo-terminal
  bool hang_up = false;          // once `out` is empty
  // Time of the last burst scheduled so far; the next answer may not start earlier.
  SteadyTime line_free = std::chrono::steady_clock::now();
  char buffer[4096];

  auto log = [this](std::string_view prefix, std::string_view bytes) {
    if (options_.log) options_.log(std::string(prefix) + EscapeBytes(bytes));
  };

  for (;;) {
    SteadyTime now = std::chrono::steady_clock::now();
    while (!schedule.empty() && schedule.front().at <= now) {
      out += schedule.front().bytes;
      hang_up = hang_up || schedule.front().hang_up;
      schedule.pop_front();
    }
    while (!out.empty()) {
      ssize_t n = ::write(master_fd_, out.data(), out.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) out.clear();  // the line cannot take it: drop, never spin
      if (n <= 0) break;                          // EAGAIN: the host is not reading; try again on POLLOUT
      // Counts only what the pseudo-terminal accepted, so dropped bytes are left out.
      bytes_sent_ += static_cast<std::uint64_t>(n);
      out.erase(0, static_cast<std::size_t>(n));
    }
    if (hang_up && out.empty()) {
      log("hang-up", "");
      CloseLine();
      // Stored before running_ is cleared, so whoever sees running() turn false through a hang-up
      // also sees hung_up() true.
      hung_up_ = true;
      running_ = false;
      return;
    }

    timespec timeout{};
    // A null timeout blocks until a descriptor is ready, which is right when nothing is scheduled.
    timespec* timeout_ptr = nullptr;
    if (!schedule.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(schedule.front().at - now).count();
      if (wait < 0) wait = 0;
      // Splits nanoseconds for ppoll: a wait of 1.25 s gives tv_sec 1 and tv_nsec 250,000,000.
      timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
      timeout_ptr = &timeout;
    }
    // POLLOUT is requested only while bytes are left over; the master is writable most of the
    // time, and asking without need would make the loop spin.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_fd_, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
    int ready = ::ppoll(fds, 2, timeout_ptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins over pending work: answers still scheduled are discarded.
    if (fds[0].revents & POLLIN) return;
    if ((fds[1].revents & (POLLHUP | POLLERR)) && !(fds[1].revents & POLLIN)) {
      // Cannot happen while slave_fd_ is open; never spin if it does.
      ::ppoll(fds, 1, &(timeout = {0, 10'000'000}), nullptr);
      continue;
    }
    // A timeout or POLLOUT needs nothing here, since the top of the loop sends what is due.
    if (!(fds[1].revents & POLLIN)) continue;

    ssize_t n = ::read(master_fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    // Burst offsets count from this moment, so time spent handling and logging does not lengthen
    // the simulated delay.
    SteadyTime received = std::chrono::steady_clock::now();
    for (const std::string& frame : assembler.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      Answer answer;
      LineTiming line;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = bus_.Handle(frame);
        // A copy taken under the lock, so set_line() affects later frames but not answers already
        // planned.
        line = line_;
        if (answer.changed && options_.on_change) options_.on_change(bus_);
        // Incremented under mutex_ so that WaitForFrames() cannot miss the notification between
        // its check and its sleep.
        ++frames_received_;
      }
      frame_arrived_.notify_all();
      log("<- ", frame);
      if (answer.bytes.empty()) {
        log("   (silence)", "");
        continue;
      }
      log("-> ", answer.bytes);
      std::vector<Burst> bursts = PlanDelivery(answer, line);
      if (bursts.empty()) continue;
      // One talker at a time: an answer never starts before the one before it ended.
      SteadyTime first = received + std::chrono::microseconds(bursts.front().at_us);
      // The whole answer moves by one shift, keeping its gaps. With line_free at 10 ms, a frame
      // received at 4 ms and bursts at 2 and 5 ms, the first would go at 6 ms; the shift is 4 ms,
      // they go at 10 and 13 ms, and line_free becomes 13 ms.
      auto shift = first < line_free ? line_free - first : SteadyTime::duration::zero();
      for (Burst& b : bursts) {
        schedule.push_back({received + shift + std::chrono::microseconds(b.at_us), std::move(b.bytes), b.hang_up});
      }
      line_free = schedule.back().at;
    }
  }
}

// The caller must hold mutex_ and keep it for as long as it uses the reference.
Module& Simulator::ModuleAt(std::int32_t address) {
  Module* m = bus_.module(address);
  if (!m) throw std::out_of_range("no module at address " + std::to_string(address));
  return *m;
}

const Module& Simulator::ModuleAt(std::int32_t address) const {
  const Module* m = bus_.module(address);
  if (!m) throw std::out_of_range("no module at address " + std::to_string(address));
  return *m;
}

std::int32_t Simulator::analog_output(std::int32_t address, std::size_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModuleAt(address).analog_output(channel);
}

bool Simulator::digital_output(std::int32_t address, std::size_t channel) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ModuleAt(address).digital_output(channel);
}

std::uint64_t Simulator::frames(std::int32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Looks the module up directly instead of through ModuleAt(), so an unknown address yields 0
  // rather than an exception.
  const Module* m = bus_.module(address);
  return m ? m->frames() : 0;
}

// `count` is a total since construction, not an increment: after 5 frames, pass 7 to wait for two
// more. A total already reached returns true at once.
bool Simulator::WaitForFrames(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return frame_arrived_.wait_for(lock, timeout, [&] { return frames_received_.load() >= count; });
}

std::string Simulator::StateJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bus_.StateJson();
}

void Simulator::set_analog_input(std::int32_t address, std::size_t channel, Signal signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // at() checks the channel and throws before anything is changed; the lock is released as the
  // exception leaves.
  ModuleAt(address).config().analog_inputs.at(channel) = signal;
}

void Simulator::set_digital_input(std::int32_t address, std::size_t channel, DigitalSignal signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModuleAt(address).config().digital_inputs.at(channel) = signal;
}

void Simulator::set_extended_input(std::int32_t address, std::size_t channel, DigitalSignal signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModuleAt(address).config().extended_inputs.at(channel) = signal;
}

void Simulator::set_word4(std::int32_t address, WordInput word) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModuleAt(address).config().word4 = word;
}

void Simulator::set_word16(std::int32_t address, WordInput word) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModuleAt(address).config().word16 = word;
}

void Simulator::set_faults(Faults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the whole set of bus faults; the faults kept in each module's config stay as they
  // are.
  bus_.set_faults(std::move(faults));
}

void Simulator::set_module_faults(std::int32_t address, Faults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  ModuleAt(address).config().faults = std::move(faults);
}

void Simulator::set_line(LineTiming line) {
  std::lock_guard<std::mutex> lock(mutex_);
  line_ = line;
}

LineTiming Simulator::line() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_;
}

}  // namespace korvane::sim
