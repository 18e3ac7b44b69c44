// SPDX-License-Identifier: MIT
// The protocol's facts in one place: the frame's framing characters and the
// reply markers, the command frame, and one table row per channel operation
// (its name, the key the tool and the gateway use, its command letter, kind,
// stop marker, whether it takes a channel, its refusal, its frame and its
// reply parser). Adding an operation is adding a row to Operations().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr char STX = '\x02';
inline constexpr char ETX = '\x03';
inline constexpr std::string_view OkMarker = "OK";
inline constexpr std::string_view ErrorMarker = "ER";
inline constexpr std::string_view EtxMarker{"\x03", 1};

// A command frame: "#", the address as decimal text, the command letter, its
// argument fields, "$". No checksum, no line end.
std::string CommandFrame(std::int32_t address, char letter, std::initializer_list<std::string_view> fields = {});

// DataCommand succeeds on a data block (STX and ETX both present, either order);
// AckCommand on "OK".
enum class CommandKind { DataCommand, AckCommand };

// The operations, in the order of the table (the exchange fuzzer's corpus
// picks an operation by its index).
enum class Op { ADIn, AD8In, DAOut, DigIn, DigInExt, Dig4In, Dig16In, DigOut };

// What one call is given. The module-wide reads (AD8In, Dig4In, Dig16In)
// ignore the channel; only DAOut uses `value`, only DigOut `state`.
struct OpArguments {
  std::int32_t address = 1;
  std::int32_t channel = 0;
  float value = 0.0f;
  std::int32_t state = 0;
};

// The readings of a reply: up to eight values (AD8In's eight, the other reads
// one, the writes none).
inline constexpr std::size_t MaxReadings = 8;
using Readings = std::array<double, MaxReadings>;

struct Operation {
  Op op;
  std::string_view name;         // "ADIn", as the C interface names it
  std::string_view key;          // "ain", as the tool's commands and the gateway's topics name it
  char letter;                   // the command letter ('S' for DigOut; 'C' above channel 15)
  CommandKind kind;              // what a successful reply holds
  std::string_view stop_marker;  // what ends the wait for the reply
  bool takes_channel;            // false for the module-wide operations
  std::size_t readings;          // how many values a reply carries (0 for the writes)
  bool bits;                     // each reading is one input's state, 0 or 1
  // The frame between "#<A>" and "$" as help and documents show it: "A<C>"
  // (<C> the channel, <V> the value, <CC> two digits, <S> the state).
  std::string_view shape;
  double failure_value;  // what the core's reading holds when the status is not StatusOk
  // Why the C++ core refuses these arguments (empty when it takes them).
  std::string (*refusal)(const OpArguments&);
  // The frame the operation sends.
  std::string (*frame)(const OpArguments&);
  // The readings of a reply that has the success shape (null for the writes).
  void (*parse)(std::string_view reply, Readings& values);

  bool reads() const noexcept { return kind == CommandKind::DataCommand; }
};

// The table: one row per operation, in the order of Op.
std::span<const Operation> Operations() noexcept;
const Operation& OperationOf(Op op) noexcept;
// The row whose key is `key` ("din16"), or null.
const Operation* FindOperation(std::string_view key) noexcept;
// The row whose frame starts with the command `letter`, or null.
const Operation* FindOperationByLetter(char letter) noexcept;

// The frames, one builder per operation.
std::string ADInFrame(std::int32_t address, std::int32_t channel);                // #<a>A<ch>$
std::string AD8InFrame(std::int32_t address);                                     // #<a>L$
std::string DAOutFrame(std::int32_t address, std::int32_t channel, float value);  // #<a>D<ch><v:4>$
std::string DigInFrame(std::int32_t address, std::int32_t channel);               // #<a>E<ch>$
std::string DigInExtFrame(std::int32_t address, std::int32_t channel);            // #<a>U<ch>$
std::string Dig4InFrame(std::int32_t address);                                    // #<a>F$
std::string Dig16InFrame(std::int32_t address);                                   // #<a>V$
// Channel <= 15: #<a>S<ch:2><state>$; channel >= 16: #<a>C<ch-16:2><state>$
std::string DigOutFrame(std::int32_t address, std::int32_t channel, std::int32_t state);

// The value field DAOut sends: rounded half to even, clamped to the 32-bit
// range; NaN gives 0. The C interface sends it so; the C++ operation refuses
// a value that would be clamped (DAOutValueRefusal).
std::int32_t DAOutValue(float value);

// Readings from a reply that has the success shape.
float ParseADInReply(std::string_view reply);
std::array<std::int32_t, 8> ParseAD8InReply(std::string_view reply);
std::int32_t ParseDigInReply(std::string_view reply);    // the one character after the first STX
std::int32_t ParseDigWordReply(std::string_view reply);  // the text between the first STX and the ETX after it

// The highest analog output channel: DAOut's channel field has no width, so
// channel 12 with value 5 would go out as #<a>D120005$, which a module reads
// as output 1 set to 20005.
inline constexpr std::int32_t MaxAnalogOutputChannel = 9;

// The highest digital output channel: above it the channel field of the C
// frame (channel - 16) outgrows its two digits, so that channel 116 with
// state 1 would go out as #<a>C1001$.
inline constexpr std::int32_t MaxDigitalOutputChannel = 115;

// Why the operations refuse these arguments, naming the limit ("analog output
// channel 12 is outside 0-9"), or an empty string when they take them. A
// refused argument is one whose frame a module would read as another command:
// a negative channel, an analog output channel above 9, a digital output
// channel above 115, a digital output state other than 0 and 1. DAOut also
// refuses a value the module would not get as asked: one that is not finite,
// or whose rounded float does not fit 32 bits and would go out clamped.
std::string ADInRefusal(std::int32_t channel);
std::string DAOutRefusal(std::int32_t channel, float value);
// The value part of DAOutRefusal, for a value as typed (a double is converted
// to float first, as the operation does; beyond the float range it is refused).
std::string DAOutValueRefusal(double value);
std::string DigInRefusal(std::int32_t channel);
std::string DigInExtRefusal(std::int32_t channel);
std::string DigOutRefusal(std::int32_t channel, std::int32_t state);

}  // namespace korvane
