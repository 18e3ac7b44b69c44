// SPDX-License-Identifier: MIT
// A scripted serial line and a fake millisecond clock: the transaction runs
// against them byte for byte, and the clock moves only when the line waits.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/line.h"
#include "korvane/port.h"
#include "responder.h"

namespace korvane::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint32_t start = 1000) : now_(start) {}
  std::uint32_t NowMs() override { return now_; }
  void Set(std::uint32_t now) { now_ = now; }
  void Advance(std::uint32_t ms) { now_ += ms; }

 private:
  std::uint32_t now_;
};

class ScriptedLine final : public Line {
 public:
  explicit ScriptedLine(FakeClock& clock) : clock_(clock) {}

  // Bytes waiting before anything is written (a late reply of an earlier exchange).
  void Preload(std::string bytes) { waiting_ += bytes; }
  // The reply to the next frame written, in chunks timed from that write.
  void ReplyToNextWrite(std::vector<Chunk> chunks) { replies_.push_back(std::move(chunks)); }
  // Bytes arriving at an absolute tick, whatever is written.
  void ArriveAt(std::uint32_t tick, std::string bytes) { Schedule(tick, std::move(bytes)); }
  void FailWrites() { write_ok_ = false; }

  bool Write(std::string_view bytes) override {
    written_.emplace_back(bytes);
    if (!replies_.empty()) {
      for (Chunk& chunk : replies_.front()) Schedule(clock_.NowMs() + chunk.delay_ms, std::move(chunk.bytes));
      replies_.pop_front();
    }
    return write_ok_;
  }

  std::uint32_t BytesWaiting() override {
    Deliver();
    return static_cast<std::uint32_t>(waiting_.size());
  }

  std::string Read() override {
    Deliver();
    ++reads_;
    std::string chunk;
    chunk.swap(waiting_);
    return chunk;
  }

  std::uint32_t WaitBytes(std::uint32_t ms) override {
    ++waits_;
    Deliver();
    if (!waiting_.empty()) return static_cast<std::uint32_t>(waiting_.size());
    std::uint32_t step = ms;
    for (const Pending& p : pending_) {
      std::uint32_t until = p.tick - clock_.NowMs();
      if (until < step) step = until;
    }
    clock_.Advance(step);
    Deliver();
    return static_cast<std::uint32_t>(waiting_.size());
  }

  const std::vector<std::string>& written() const { return written_; }
  int reads() const { return reads_; }
  int waits() const { return waits_; }
  // Bytes that have arrived and were not read.
  const std::string& unread() {
    Deliver();
    return waiting_;
  }

 private:
  struct Pending {
    std::uint32_t tick;
    std::string bytes;
  };

  void Schedule(std::uint32_t tick, std::string bytes) { pending_.push_back({tick, std::move(bytes)}); }

  // Moves every chunk that is due (wrap-safe) into the receive queue, in time order.
  void Deliver() {
    for (;;) {
      auto due = pending_.end();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (static_cast<std::int32_t>(clock_.NowMs() - it->tick) < 0) continue;
        if (due == pending_.end() || static_cast<std::int32_t>(it->tick - due->tick) < 0) due = it;
      }
      if (due == pending_.end()) return;
      waiting_ += due->bytes;
      pending_.erase(due);
    }
  }

  FakeClock& clock_;
  std::string waiting_;
  std::deque<std::vector<Chunk>> replies_;
  std::vector<Pending> pending_;
  std::vector<std::string> written_;
  bool write_ok_ = true;
  int reads_ = 0;
  int waits_ = 0;
};

// A Port whose opener hands out one scripted line (and can be told to fail).
class ScriptedPort {
 public:
  ScriptedPort()
      : port_(
            [this](std::int32_t number, std::int32_t baud, std::string* why) -> std::unique_ptr<Line> {
              opens_.push_back({number, baud});
              if (!openable_) {
                if (why != nullptr) *why = "no such device";
                return nullptr;
              }
              return std::make_unique<Forwarder>(line_);
            },
            clock_) {}

  Port& port() { return port_; }
  ScriptedLine& line() { return line_; }
  FakeClock& clock() { return clock_; }
  void SetOpenable(bool openable) { openable_ = openable; }
  struct Open {
    std::int32_t number;
    std::int32_t baud;
  };
  const std::vector<Open>& opens() const { return opens_; }

  // The Port owns what its opener returns; the script outlives every open.
  class Forwarder final : public Line {
   public:
    explicit Forwarder(ScriptedLine& line) : line_(line) {}
    bool Write(std::string_view bytes) override { return line_.Write(bytes); }
    std::uint32_t BytesWaiting() override { return line_.BytesWaiting(); }
    std::string Read() override { return line_.Read(); }
    std::uint32_t WaitBytes(std::uint32_t ms) override { return line_.WaitBytes(ms); }

   private:
    ScriptedLine& line_;
  };

 private:
  FakeClock clock_;
  ScriptedLine line_{clock_};
  bool openable_ = true;
  std::vector<Open> opens_;
  Port port_;
};

}  // namespace korvane::testing
