// SPDX-License-Identifier: MIT
#include "pty_peer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace korvane::testing {

// A thread started here polls the pseudo-terminal and an eventfd, cuts the incoming bytes into
// frames, records each and writes back the responder's answer. The mutex guards the responder and
// the frame list, which callers share with that thread. The destructor signals the eventfd to end
// the loop, then joins.
PtyPeer::PtyPeer(Responder responder) : responder_(std::move(responder)) {
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

PtyPeer::~PtyPeer() {
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  // The thread polls wake_ until it returns, so the descriptor is closed only after the join.
  thread_.join();
  close(wake_);
}

void PtyPeer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  responder_ = std::move(responder);
}

void PtyPeer::Send(std::string_view bytes) {
  if (!hung_up_) pty_.WriteAll(bytes);
}

void PtyPeer::HangUp() {
  if (hung_up_.exchange(true)) return;
  pty_.HangUp();
}

std::vector<std::string> PtyPeer::frames() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return frames_;
}

bool PtyPeer::WaitForFrames(std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return frames_.size() >= n; });
}

void PtyPeer::Run() {
  std::string pending;
  for (;;) {
    // poll() skips a negative descriptor, so after a hang-up only wake_ is watched.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {hung_up_ ? -1 : pty_.fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (hung_up_ || (fds[1].revents & POLLIN) == 0) {
      usleep(1000);  // a hang-up without data: nothing to read until told to stop
      continue;
    }
    char buffer[4096];
    ssize_t n = read(pty_.fd(), buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may hold several frames or part of one: "x#01$#0" yields "#01$" and keeps "#0" for
    // the next read.
    for (;;) {
      std::size_t start = pending.find('#');
      if (start == std::string::npos) {
        pending.clear();
        break;
      }
      std::size_t end = pending.find('$', start);
      if (end == std::string::npos) {
        pending.erase(0, start);
        break;
      }
      std::string frame = pending.substr(start, end - start + 1);
      pending.erase(0, end + 1);
      Responder responder;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        frames_.push_back(frame);
        // Copied so that it runs without the lock: a slow responder does not block frames() or
        // SetResponder().
        responder = responder_;
      }
      arrived_.notify_all();
      if (responder) {
        std::string reply = responder(frame);
        if (!reply.empty()) Send(reply);
      }
    }
  }
}

}  // namespace korvane::testing
