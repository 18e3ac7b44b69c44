#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace korvane::testing {

PtyPeer::PtyPeer(Responder responder) : responder_(std::move(responder)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pseudo-terminal");
  path_ = ptsname(master_);
  // Holding one slave descriptor keeps the master readable while the library
  // closes and reopens its side; raw mode stops the line discipline echoing.
  held_slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  tcgetattr(held_slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(held_slave_, TCSANOW, &raw);
  wake_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

PtyPeer::~PtyPeer() {
  std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  thread_.join();
  if (!hung_up_) close(master_);
  close(held_slave_);
  close(wake_);
}

void PtyPeer::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> hold(mutex_);
  responder_ = std::move(responder);
}

void PtyPeer::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void PtyPeer::HangUp() {
  if (hung_up_.exchange(true)) return;
  close(held_slave_);
  held_slave_ = open("/dev/null", O_RDONLY | O_CLOEXEC);  // keeps the destructor simple
  close(master_);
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
    pollfd fds[2] = {{wake_, POLLIN, 0}, {hung_up_ ? -1 : master_, POLLIN, 0}};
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
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) continue;
    pending.append(buffer, static_cast<std::size_t>(n));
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
        responder = responder_;
      }
      arrived_.notify_all();
      if (responder) {
        std::string reply = responder(frame);
        if (!reply.empty() && !hung_up_) Send(reply);
      }
    }
  }
}

}  // namespace korvane::testing
