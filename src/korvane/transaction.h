// The command transaction that every channel operation shares: send one frame,
// collect the reply until its stop marker, "ER" or the deadline, classify it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "korvane/korvane.h"
#include "korvane/port.h"

namespace korvane {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';

// A command frame: "#", the address as decimal text, the command letter, its
// argument fields, "$". No checksum, no line end.
std::string CommandFrame(std::int32_t address, char letter, std::initializer_list<std::string_view> fields = {});

// DataCommand succeeds on a data block (STX and ETX both present, either order);
// AckCommand on "OK".
enum class CommandKind { DataCommand, AckCommand };

// Takes the reading out of a successful reply and stores it.
using ReplyParser = std::function<void(std::string_view reply)>;

// The status of a finished reply text, without running any parser.
std::int32_t ClassifyReply(std::string_view reply, CommandKind kind);

// One exchange on an open line: discards input that was already waiting, writes
// `frame`, polls until the reply holds `stop_marker` or "ER", or more than
// `deadline_ms` have passed, then classifies. On success runs `parser` (for a
// DataCommand); on -1, -3 and -4 sets `address` to -1.
std::int32_t Exchange(u232::Line& line, Clock& clock, std::uint32_t deadline_ms, std::string_view frame,
                      std::string_view stop_marker, CommandKind kind, const ReplyParser& parser,
                      std::int32_t& address);

// Exchange on `port`, opened on demand: StatusPortNotOpen (address untouched,
// nothing sent) when it cannot be opened.
std::int32_t RunCommand(Port& port, std::string_view frame, std::string_view stop_marker, CommandKind kind,
                        const ReplyParser& parser, std::int32_t& address);

}  // namespace korvane
