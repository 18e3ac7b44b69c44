// SPDX-License-Identifier: MIT
// Telnet as a network line speaks it (RFC 854, RFC 1143 and the COM Port
// Control Option of RFC 2217): a decoder that takes every command and
// subnegotiation out of the received bytes, the encoder of data, commands and
// subnegotiations, and the option negotiator both sides of a line use. No
// sockets here: the codec is a state machine over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::telnet {

inline constexpr unsigned char Iac = 255;
inline constexpr unsigned char Dont = 254;
inline constexpr unsigned char Do = 253;
inline constexpr unsigned char Wont = 252;
inline constexpr unsigned char Will = 251;
inline constexpr unsigned char Sb = 250;
inline constexpr unsigned char Se = 240;

inline constexpr unsigned char OptionBinary = 0;
inline constexpr unsigned char OptionSuppressGoAhead = 3;
inline constexpr unsigned char OptionComPort = 44;

// COM Port Control commands as the client sends them; the server answers
// each with the same command plus ServerReply.
inline constexpr unsigned char SetBaudRate = 1;
inline constexpr unsigned char SetDataSize = 2;
inline constexpr unsigned char SetParity = 3;
inline constexpr unsigned char SetStopSize = 4;
inline constexpr unsigned char SetControl = 5;
inline constexpr unsigned char NotifyLineState = 6;
inline constexpr unsigned char NotifyModemState = 7;
inline constexpr unsigned char ServerReply = 100;

// Values of the settings.
inline constexpr unsigned char ParityNone = 1;
inline constexpr unsigned char StopBitsOne = 1;
inline constexpr unsigned char ControlNoFlowControl = 1;
inline constexpr unsigned char ControlDtrOff = 9;
inline constexpr unsigned char ControlRtsOff = 12;

// What the decoder found besides data: a negotiation (verb WILL/WONT/DO/DONT
// and its option) or a finished subnegotiation (its option and payload).
struct Event {
  enum class Kind { Negotiation, Subnegotiation };
  Kind kind;
  unsigned char verb = 0;  // Negotiation only
  unsigned char option = 0;
  std::string payload;  // Subnegotiation only, IAC IAC already undone
};

// Splits received bytes into data and events, across any number of calls: a
// sequence split between two reads is finished by the second. IAC IAC is one
// data byte 0xFF. A subnegotiation keeps at most MaxPayload bytes of its
// payload (the rest is dropped), so no sender can make it grow.
class Decoder {
 public:
  static constexpr std::size_t MaxPayload = 64;

  // Appends the data bytes of `bytes` to `data` and its events to `events`.
  void Feed(std::string_view bytes, std::string& data, std::vector<Event>& events);

 private:
  enum class State { Data, Command, Option, SubOption, SubData, SubCommand };
  void Command(unsigned char byte, std::string& data);

  State state_ = State::Data;
  unsigned char verb_ = 0;
  Event sub_{Event::Kind::Subnegotiation, 0, 0, {}};
};

// Data with every 0xFF doubled.
std::string Escape(std::string_view data);
// IAC verb option.
std::string Negotiation(unsigned char verb, unsigned char option);
// IAC SB option payload IAC SE, the payload escaped.
std::string Subnegotiation(unsigned char option, std::string_view payload);
// A COM Port Control command with a one-byte or a four-byte value
// (big-endian, as SET-BAUDRATE has it).
std::string ComPortCommand(unsigned char command, unsigned char value);
std::string ComPortCommand(unsigned char command, std::uint32_t value);

// The options one side agrees to, and the answers to the other side's
// requests (RFC 1143: a request that changes nothing is not answered, so two
// sides never loop). Each option is answered a bounded number of times, so
// a peer that keeps asking cannot keep this side writing.
class Negotiator {
 public:
  // `local`: options this side offers to do (WILL); `remote`: options it asks
  // the other side to do (DO).
  Negotiator(std::initializer_list<unsigned char> local, std::initializer_list<unsigned char> remote);

  // The requests that open the negotiation: WILL for every local option and
  // DO for every remote one.
  std::string Start();
  // The answer to one received negotiation; empty when none is due.
  std::string Answer(unsigned char verb, unsigned char option);

  bool local_enabled(unsigned char option) const { return local_[option].enabled; }
  bool remote_enabled(unsigned char option) const { return remote_[option].enabled; }
  // True once the other side refused the option (DONT/WONT).
  bool local_refused(unsigned char option) const { return local_[option].refused; }

 private:
  static constexpr int MaxAnswers = 8;
  struct Side {
    bool wanted = false;
    bool enabled = false;
    bool asked = false;
    bool refused = false;
    int answers = 0;
  };
  std::string Reply(Side& side, bool enable, unsigned char accept, unsigned char refuse, unsigned char option);

  std::array<Side, 256> local_{};
  std::array<Side, 256> remote_{};
};

}  // namespace korvane::telnet
