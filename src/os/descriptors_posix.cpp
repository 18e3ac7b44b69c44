// SPDX-License-Identifier: MIT
#include "os/descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "os/ticks.h"

namespace fds {

using ticks::Deadline;
using ticks::TickCount;

// Moves descriptors clear of 0 to 2 and does the waiting on them with poll. WriteAll calls its
// writer first and polls only when nothing was taken, while WaitFd polls against one deadline
// fixed at entry. Both carry on after a signal, and neither keeps state between calls.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  (void)close(fd);  // the duplicate (or its failure, -1) is what counts
  return moved;
}

bool WriteAll(int fd, std::string_view bytes, PutBytes put, int stall_ms, bool hang_up_fails, int* error) {
  if (error != nullptr) *error = 0;
  while (!bytes.empty()) {
    const long written = put(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // A count of 0 passes both tests and waits for room, just as EAGAIN does.
    if (written < 0 && errno != EAGAIN) {
      if (error != nullptr) *error = errno;
      return false;
    }
    // The output buffer is full: wait for room, not forever.
    pollfd room{fd, POLLOUT, 0};
    // Each wait gets the full stall_ms again, so a slow reader that keeps taking bytes can stretch
    // the whole write well past it.
    const int ready = poll(&room, 1, stall_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (hang_up_fails && (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
  return true;
}

int WaitFd(int fd, short events, std::uint32_t milliseconds) {
  const Deadline deadline(TickCount(), milliseconds);
  for (;;) {
    pollfd wanted{fd, events, 0};
    const int ready = poll(&wanted, 1, Deadline::PollMs(deadline.Remaining(TickCount())));
    if (ready >= 0 || errno != EINTR) return ready;
    // Checked only after an interrupted poll, so even 0 milliseconds polls once.
    if (deadline.Reached(TickCount())) return 0;
  }
}

}  // namespace fds
