// SPDX-License-Identifier: MIT
// A minimal module peer for the benchmarks: one thread on the master side of
// a pseudo-terminal that answers every frame ("#...$", split off by the
// simulator's sim::FrameAssembler) with a fixed reply.
//
// Unlike the module simulator it paces both directions of a slow line (the
// frame's own wire time before the turnaround, then the reply byte by byte)
// and publishes, on CLOCK_MONOTONIC, the moment it handed the reply's last
// byte to the line, so that a client in the same process can tell how long
// the library took after the reply was complete.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace korvane::bench {

// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t MonotonicNs();

struct PeerTiming {
  std::int32_t baud = 0;           // 0: as fast as the pseudo-terminal goes
  std::int64_t turnaround_us = 0;  // after the frame is complete, before the reply
};

class Peer {
 public:
  // The bytes to send back for one frame; empty: stay silent.
  using Reply = std::function<std::string(const std::string& frame)>;

  // `cpu`, when >= 0, pins the peer's thread to that processor.
  Peer(Reply reply, PeerTiming timing, int cpu);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The slave side, e.g. /dev/pts/7.
  const std::string& device_path() const noexcept { return path_; }

  // Replies sent so far, and when the last byte of the latest one went out.
  // The time is stored before the count, both before that byte is written:
  // a client that sees count n also sees reply n's time.
  std::uint64_t replies() const noexcept { return replies_.load(std::memory_order_acquire); }
  std::int64_t last_byte_ns() const noexcept { return last_byte_ns_.load(std::memory_order_relaxed); }

  // Line time of `bytes` bytes at 10 bits each; 0 on an unpaced line.
  std::int64_t WireNs(std::size_t bytes) const noexcept;

 private:
  void Serve();
  void Answer(const std::string& frame, std::int64_t received_ns);
  bool WriteAll(const char* data, std::size_t size);

  Reply reply_;
  PeerTiming timing_;
  int cpu_;
  int master_ = -1;
  int held_slave_ = -1;  // keeps the master from seeing a hang-up between clients
  int wake_ = -1;
  std::string path_;
  std::atomic<std::int64_t> last_byte_ns_{0};
  std::atomic<std::uint64_t> replies_{0};
  std::thread thread_;
};

// Pins the calling thread to `cpu`; false when that is not possible. A
// negative cpu does nothing (and is true).
bool PinThisThread(int cpu);
// Lets the calling thread run on every processor again, e.g. before it
// starts a child process that should not inherit a pinning.
void UnpinThisThread();

}  // namespace korvane::bench
