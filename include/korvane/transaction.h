// SPDX-License-Identifier: MIT
// The command transaction that every channel operation shares: send one frame,
// collect the reply until its stop marker, "ER" or the deadline, classify it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvane.h"  // the C header: beside this one here, one level up once installed
#include "korvane/line.h"
#include "korvane/operations.h"
#include "korvane/port.h"
#include "korvane/status.h"

namespace korvane {

// One request: the frame, the marker that ends the wait early, the kind.
struct Command {
  std::string frame;
  std::string_view stop_marker;
  CommandKind kind;
};

// The most of a reply its text keeps. No module sends more than a few dozen
// bytes; a line that floods is read to its end all the same, its markers
// looked for, but only the last this much of it is kept.
inline constexpr std::size_t MaxReplyBytes = std::size_t{16} * 1024;

// What came back: the status the reply calls for and the reply text itself
// (the bytes read after the frame was written, in order; the last
// MaxReplyBytes of them).
struct Reply {
  Status status = StatusNoReply;
  std::string text;
  // The wait ended at the deadline without the stop marker or "ER": what
  // the module sends may still be on its way.
  bool at_deadline = false;

  bool ok() const noexcept { return status == StatusOk; }
};

// The status of a finished reply text.
Status ClassifyReply(std::string_view reply, CommandKind kind);

// One exchange on an open line: discards input that was already waiting,
// writes the frame, collects the reply until it holds the stop marker or "ER",
// or more than `deadline_ms` have passed, and classifies it.
Reply Exchange(Line& line, Clock& clock, std::uint32_t deadline_ms, const Command& command);

// Exchange on `port`, opened on demand: StatusPortNotOpen (nothing sent) when
// it cannot be opened. A line found gone before the frame (DiscardInput) is
// opened again at once; StatusPortNotOpen, nothing sent, when that fails.
// With the port's late-reply guard on, the frame waits for the guard that
// an unfinished exchange before it armed (Port::SettleLine), and an
// exchange that ends at its deadline without success arms it.
Reply RunCommand(Port& port, const Command& command);

// What one operation of the table gives: its status and its readings (the
// row's failure value in each when the status is not StatusOk).
struct OpResult {
  Status status = StatusOk;
  Readings values{};
};

// One operation on `port` through its row: the refusal checked first (when
// `check`: StatusInvalidArgument, nothing sent, the port not opened), then
// the row's frame run by RunCommand and its reply parsed.
OpResult Perform(Port& port, const Operation& operation, const OpArguments& arguments, bool check = true);

}  // namespace korvane
