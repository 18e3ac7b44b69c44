// SPDX-License-Identifier: MIT
// A scripted module peer on a pseudo-terminal: the library opens the slave
// side as its serial device; the peer reads frames ("#...$") on the master
// side and answers each with what the responder returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "responder.h"
#include "terminal.h"

namespace korvane::testing {

class PtyPeer {
 public:
  // Called on the peer's thread for every complete frame; the bytes it returns
  // are written back at once (empty: silence). It may sleep to answer late.
  using Responder = testing::Responder;

  explicit PtyPeer(Responder responder = {});
  ~PtyPeer();
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;

  // The slave device, e.g. /dev/pts/7.
  const std::string& path() const { return pty_.path(); }

  void SetResponder(Responder responder);
  // Writes bytes to the library now, unasked.
  void Send(std::string_view bytes);
  // Closes the master: the library's side sees a hang-up.
  void HangUp();

  // Every frame received so far, in order.
  std::vector<std::string> frames() const;
  // Waits until at least n frames have arrived; false on time-out.
  bool WaitForFrames(std::size_t n, int timeout_ms) const;

 private:
  void Run();

  PseudoTerminal pty_;
  int wake_ = -1;  // eventfd that stops the thread
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  Responder responder_;
  std::vector<std::string> frames_;
  std::atomic<bool> hung_up_{false};
  std::thread thread_;
};

}  // namespace korvane::testing
