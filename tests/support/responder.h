// SPDX-License-Identifier: MIT
// A test module's answer to one frame ("#...$"): the bytes it sends back,
// empty for silence. Both the in-process ResponderLine and the
// pseudo-terminal PtyPeer take one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::testing {

using Responder = std::function<std::string(std::string_view frame)>;

// Bytes that become readable `delay_ms` after the frame they answer.
struct Chunk {
  std::uint32_t delay_ms;
  std::string bytes;
};

// An answer in timed chunks (none: silence).
using TimedResponder = std::function<std::vector<Chunk>(std::string_view frame)>;

// A Responder's answer, all of it at once.
inline TimedResponder AtOnce(Responder responder) {
  return [responder = std::move(responder)](std::string_view frame) {
    std::string bytes = responder(frame);
    return bytes.empty() ? std::vector<Chunk>{} : std::vector<Chunk>{{0, std::move(bytes)}};
  };
}

// A data block: STX, the data, ETX.
inline std::string Stx(std::string_view data) { return "\x02" + std::string(data) + "\x03"; }

}  // namespace korvane::testing
