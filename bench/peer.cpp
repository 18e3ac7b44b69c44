// SPDX-License-Identifier: MIT
#include "peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <system_error>

#include "sim/bus.h"

namespace korvane::bench {

namespace {

// Plays the module's end of a serial line from one thread on a pseudo-terminal's master side. The
// constructor opens both sides and starts Serve, which passes what it reads through the frame
// assembler and hands each frame to Answer. Answer asks the callback for the reply, waits as the
// line timing demands, and publishes time and count before the last byte leaves through WriteAll.
// The destructor wakes the thread through an eventfd and joins it before closing the descriptors.
// Setup steps the peer cannot do without throw std::system_error.
[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The deadline is absolute, so a sleep resumed after a signal does not grow, and a time already
// past returns at once.
void SleepUntilNs(std::int64_t at_ns) {
  timespec at{static_cast<time_t>(at_ns / 1'000'000'000), static_cast<long>(at_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

bool PinThisThread(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

void UnpinThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // the kernel keeps those the process may use
}

Peer::Peer(Reply reply, PeerTiming timing, int cpu) : reply_(std::move(reply)), timing_(timing), cpu_(cpu) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_ < 0) Fail("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("unlockpt");
  char name[PATH_MAX];
  if (ptsname_r(master_, name, sizeof name) != 0) Fail("ptsname_r");
  path_ = name;
  held_slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (held_slave_ < 0) Fail("open pseudo-terminal slave");
  termios tio{};
  // Without raw mode the terminal would echo replies back to the master as if they were frames,
  // and hold a client's input until a newline.
  if (tcgetattr(held_slave_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(held_slave_, TCSANOW, &tio);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) Fail("eventfd");
  // Started last, because Serve uses the descriptors opened above.
  thread_ = std::thread([this] { Serve(); });
}

Peer::~Peer() {
  // Makes wake_ readable, which ends Serve's endless poll; the join must come before the closes,
  // or the thread could use a closed descriptor.
  std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) < 0) {
  }
  thread_.join();
  close(wake_);
  close(held_slave_);
  close(master_);
}

// Multiplies before dividing to keep the precision: 10 bytes at 9600 baud give 10,416,666 ns.
std::int64_t Peer::WireNs(std::size_t bytes) const noexcept {
  if (timing_.baud <= 0) return 0;
  return static_cast<std::int64_t>(bytes) * 10 * 1'000'000'000 / timing_.baud;
}

bool Peer::WriteAll(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = write(master_, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The master does not block, so a full buffer ends up here and waits up to a second for room
    // before giving up.
    pollfd room{master_, POLLOUT, 0};
    if (poll(&room, 1, 1000) <= 0) return false;
  }
  return true;
}

void Peer::Answer(const std::string& frame, std::int64_t received_ns) {
  const std::string bytes = reply_(frame);
  if (bytes.empty()) return;
  if (timing_.baud <= 0) {
    if (timing_.turnaround_us > 0) SleepUntilNs(received_ns + timing_.turnaround_us * 1000);
    // The release on the count pairs with the acquire in replies(), which is why the time itself
    // can be relaxed. Stored after the write, both could still be old when the client already has
    // its reply.
    last_byte_ns_.store(MonotonicNs(), std::memory_order_relaxed);
    replies_.fetch_add(1, std::memory_order_release);
    WriteAll(bytes.data(), bytes.size());
    return;
  }
  // The frame reached the module only after its own line time; each reply
  // byte is complete (10 bits) a byte time after the one before it.
  const std::int64_t start = received_ns + WireNs(frame.size()) + timing_.turnaround_us * 1000;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte is timed from start, not from the byte before, so delays do not add up. At 9600
    // baud an 8-byte frame with 2 ms turnaround puts the first reply byte 11,374,999 ns after
    // receipt.
    SleepUntilNs(start + WireNs(i + 1));
    if (i + 1 == bytes.size()) {
      last_byte_ns_.store(MonotonicNs(), std::memory_order_relaxed);
      replies_.fetch_add(1, std::memory_order_release);
    }
    if (!WriteAll(&bytes[i], 1)) return;
  }
}

void Peer::Serve() {
  PinThisThread(cpu_);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // pacing to the microsecond, not the default 50 us
  // Lives outside the loop so that its state carries over from one read to the next.
  sim::FrameAssembler frames;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the line, so stopping wins over frames still waiting.
    if (fds[0].revents & POLLIN) return;
    if (!(fds[1].revents & POLLIN)) {
      if (fds[1].revents & (POLLHUP | POLLERR)) {
        // A hang-up makes poll return at once each time; the nap keeps the loop from spinning
        // until the line is usable again.
        timespec nap{0, 1'000'000};
        nanosleep(&nap, nullptr);
      }
      continue;
    }
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    const std::int64_t received = MonotonicNs();
    // One read can complete several frames; they are answered in order and share one receive time.
    for (const std::string& frame : frames.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
      Answer(frame, received);
    }
  }
}

}  // namespace korvane::bench
