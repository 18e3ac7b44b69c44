// SPDX-License-Identifier: MIT
// The options the subcommands share, one table entry each.
#pragma once

#include <cstdint>

#include "common/args.h"
#include "korvane/analog.h"
#include "korvane/digital.h"
#include "os/rs485.h"

namespace korvane::cli {

// Compile-time descriptions of command-line options: a name, a placeholder for the value and a
// help text, then a value kind and, for many of them, the lowest and highest value accepted. An
// entry with an empty placeholder and no kind is a plain switch. Other code finds a given option
// by its name as a string, as ScalingOption does with "scale" and "offset", so a renamed entry
// needs the same change there.
inline constexpr std::int64_t Int32Min = INT32_MIN;
inline constexpr std::int64_t Int32Max = INT32_MAX;

// Where the modules are.
#if defined(_WIN32)
inline constexpr Option PortOption{"port", "N", "serial port N: \\\\.\\COM<N>", ValueKind::Integer, 1, 9999};
#else
// N counts from 1 but the ttyS devices from 0: without the variable, --port 1 is /dev/ttyS0 and
// --port 9999 is /dev/ttyS9998.
inline constexpr Option PortOption{
    "port", "N", "serial port N: $KORVANE_COM<N> when set, else /dev/ttyS<N-1>", ValueKind::Integer, 1, 9999};
#endif
inline constexpr Option DeviceOption{"device", "PATH", "the serial device to open, e.g. /dev/ttyUSB0", ValueKind::Text};
// The range bounds the number only; it does not say which speeds a given line supports.
inline constexpr Option BaudOption{"baud", "B", "line speed in baud", ValueKind::Integer, 1, 4000000};
// From 1 ms to ten minutes; 0 is out of range, so a wait cannot be switched off here.
inline constexpr Option TimeoutOption{"timeout",          "MS", "longest wait for a reply, in milliseconds",
                                      ValueKind::Integer, 1,    600000};
// RS-485 direction control (docs/rs485.md).
inline constexpr Option Rs485Option{
    "rs485", "MODE", "RS-485 direction: off (the interface switches by itself), kernel or rts", ValueKind::Text};
inline constexpr Option Rs485RtsOnSendOption{"rs485-rts-on-send", "LEVEL", "RTS while sending: high or low",
                                             ValueKind::Text};
// Both delays take their upper bound from the serial layer's own constant, so the option follows
// when that limit changes. 0 means no added delay.
inline constexpr Option Rs485DelayBeforeOption{
    "rs485-delay-before", "US", "microseconds from RTS switched to the first byte",
    ValueKind::Integer,   0,    serial::MaxRs485DelayUs};
inline constexpr Option Rs485DelayAfterOption{
    "rs485-delay-after", "US", "microseconds from the last stop bit to RTS back",
    ValueKind::Integer,  0,    serial::MaxRs485DelayUs};
inline constexpr Option TraceOption{"trace", "", "log every frame sent and every reply chunk to stderr"};
inline constexpr Option JsonOption{"json", "", "print JSON instead of text"};
inline constexpr Option HelpOption{"help", "", "show this help and exit"};

// What to talk to.
inline constexpr Option AddressOption{"address", "A", "the module's address", ValueKind::Integer, Int32Min, Int32Max};
// 0-3,7 names five channels and so costs five exchanges. The upper bound is only that of a 32-bit
// number, not a module's channel count.
inline constexpr Option ChannelListOption{
    "channel", "LIST", "the channel, or a list such as 0-3,7 (one exchange each)", ValueKind::Channels, 0, Int32Max};
// The frame carries an analog output's channel as one digit: #2D120005$ would
// be read as output 1 set to 20005.
inline constexpr Option AoutChannelOption{"channel",          "C", "the analog output, 0-9",
                                          ValueKind::Integer, 0,   korvane::MaxAnalogOutputChannel};
// A digital output's channel less 16 goes out as two digits: channel 116
// would be #1C1001$.
inline constexpr Option DoutChannelOption{"channel",          "C", "the digital output, 0-115",
                                          ValueKind::Integer, 0,   korvane::MaxDigitalOutputChannel};
// N counts the repeats, not the first request: --retries 2 allows three exchanges at most, and 0
// allows one.
inline constexpr Option RetriesOption{
    "retries", "N", "ask again up to N times when no reply or an unreadable one comes", ValueKind::Integer, 0, 100};
// Half to even takes 2.5 to 2 and 3.5 to 4. The entry itself sets no range.
inline constexpr Option ValueOption{"value", "V", "the value to output (rounded half to even)", ValueKind::Number};
inline constexpr Option StateOption{"state", "S", "the state to set: 0 or 1", ValueKind::Integer, 0, 1};

// An analog input in units (common/scaling.h): ain and watch.
inline constexpr Option ScaleOption{"scale", "K", "analog inputs in units: value = counts * K + OFFSET",
                                    ValueKind::Number};
// With --scale 0.1 and --offset -40, 512 counts become 11.2.
inline constexpr Option OffsetOption{"offset", "OFFSET", "added to the counts times --scale", ValueKind::Number};
// A label only: it converts nothing, yet given alone it still makes ScalingOption return a
// scaling, with the counts unchanged.
inline constexpr Option UnitOption{"unit", "U", "the unit of the scaled value, e.g. °C", ValueKind::Text};
// The 6 repeats Scaling::MaxPrecision as a literal, so the two have to change together. Left out,
// the precision stays -1 and the value is not rounded.
inline constexpr Option PrecisionOption{"precision",        "D", "decimals of the scaled value (0-6)",
                                        ValueKind::Integer, 0,   6};

// scan
inline constexpr Option FromOption{"from", "A", "first address to try", ValueKind::Integer, Int32Min, Int32Max};
inline constexpr Option ToOption{"to", "A", "last address to try", ValueKind::Integer, Int32Min, Int32Max};
inline constexpr Option WriteConfigOption{"write-config", "FILE",
                                          "then write a korvane serve configuration of what answered (-: to stdout)",
                                          ValueKind::Text};
inline constexpr Option ForceOption{"force", "", "replace the --write-config FILE when it exists"};
// Taken as plain text, so splitting HOST from the optional PORT is left to the code that reads it.
inline constexpr Option BrokerOption{"broker", "HOST[:PORT]", "the --write-config file's MQTT broker", ValueKind::Text};

// watch
inline constexpr Option AinListOption{"ain", "LIST",  "analog inputs to watch, e.g. 0,1 or 0-3", ValueKind::Channels,
                                      0,     Int32Max};
inline constexpr Option DinListOption{"din", "LIST", "digital inputs to watch", ValueKind::Channels, 0, Int32Max};
inline constexpr Option DinxListOption{"dinx", "LIST",  "extended digital inputs to watch", ValueKind::Channels,
                                       0,      Int32Max};
// At most 86400000 ms, which is 24 hours; the minimum of 1 rules out a zero interval.
inline constexpr Option IntervalOption{"interval",         "MS", "time from one round of readings to the next",
                                       ValueKind::Integer, 1,    86400000};
// 0 is out of range and so cannot stand for an endless run; leaving the option out does that.
inline constexpr Option CountOption{"count", "N",     "stop after N rounds (default: until Ctrl-C)", ValueKind::Integer,
                                    1,       Int32Max};
inline constexpr Option CsvOption{"csv", "FILE", "also append every reading, timestamped, to FILE as CSV",
                                  ValueKind::Text};

}  // namespace korvane::cli
