// SPDX-License-Identifier: MIT
// The floor: one exchange done with nothing but write, poll and read on the
// pseudo-terminal, the least any client of the line must do. The library's
// figures are quoted as ratios to this one against the same peer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::bench {

class RawLine {
 public:
  // Opens `device` raw (no flock, no exclusive mode: the floor pays for
  // nothing it does not need). Throws std::system_error when it cannot.
  explicit RawLine(const std::string& device);
  ~RawLine();
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  // Writes `frame`, then polls and reads until the bytes read hold
  // `stop_marker` or `deadline_ms` have passed. True when the marker came.
  // Keeps only the tail a marker could still straddle, so a flood costs it
  // no memory.
  bool Exchange(std::string_view frame, std::string_view stop_marker, int deadline_ms);

  // Bytes read by the last Exchange.
  std::uint64_t last_bytes() const noexcept { return last_bytes_; }

 private:
  int fd_ = -1;
  std::uint64_t last_bytes_ = 0;
};

}  // namespace korvane::bench
