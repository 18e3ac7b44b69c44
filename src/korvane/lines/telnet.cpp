// SPDX-License-Identifier: MIT
#include "korvane/lines/telnet.h"

namespace korvane::telnet {

// Decodes received Telnet bytes, encodes outgoing sequences and works out the answers to option
// requests. Feed moves through a state machine one byte at a time; the state, the verb and the
// partial subnegotiation live in the Decoder, so a later call resumes a split sequence. A
// negotiation event carries the verb and option that Negotiator::Answer takes. Start marks what it
// asks for, which lets Reply tell an answer from a new request. Nothing is sent here: encoders and
// negotiator return bytes for the caller to write.
void Decoder::Feed(std::string_view bytes, std::string& data, std::vector<Event>& events) {
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (state_) {
      case State::Data:
        if (byte == Iac) {
          state_ = State::Command;
        } else {
          data += c;
        }
        break;
      case State::Command:
        Command(byte, data);
        break;
      case State::Option:
        // The bytes 255 253 44 arrive here as verb 253 (DO) and option 44.
        events.push_back(Event{Event::Kind::Negotiation, verb_, byte, {}});
        state_ = State::Data;
        break;
      case State::SubOption:
        sub_.option = byte;  // 255 (EXOPL) too: the byte after SB is the option
        sub_.payload.clear();
        state_ = State::SubData;
        break;
      case State::SubData:
        if (byte == Iac) {
          state_ = State::SubCommand;
        } else if (sub_.payload.size() < MaxPayload) {
          sub_.payload += c;
        }
        break;
      case State::SubCommand:
        if (byte == Iac) {
          if (sub_.payload.size() < MaxPayload) sub_.payload += c;
          state_ = State::SubData;
        } else if (byte == Se) {
          events.push_back(sub_);
          sub_.payload.clear();
          state_ = State::Data;
        } else {
          // A command inside a subnegotiation ends it unfinished; the command
          // itself counts.
          sub_.payload.clear();
          // Command sets the next state for every byte, which is what leaves SubCommand. After IAC
          // SB 44 1, an IAC WILL 0 yields only the WILL event.
          Command(byte, data);
        }
        break;
    }
  }
}

void Decoder::Command(unsigned char byte, std::string& data) {
  switch (byte) {
    case Iac:
      data += static_cast<char>(Iac);
      state_ = State::Data;
      break;
    case Will:
    case Wont:
    case Do:
    case Dont:
      verb_ = byte;
      state_ = State::Option;
      break;
    case Sb:
      state_ = State::SubOption;
      break;
    default:  // NOP, GA, SE out of place and the other one-byte commands
      state_ = State::Data;
      break;
  }
}

std::string Escape(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data) {
    out += c;
    // The bytes 41 FF 42 become 41 FF FF 42, which Feed turns back into three.
    if (static_cast<unsigned char>(c) == Iac) out += c;
  }
  return out;
}

std::string Negotiation(unsigned char verb, unsigned char option) {
  return {static_cast<char>(Iac), static_cast<char>(verb), static_cast<char>(option)};
}

std::string Subnegotiation(unsigned char option, std::string_view payload) {
  std::string out{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(option)};
  // Only the payload is escaped; the option goes out single even at 255, matching how Feed reads
  // the byte after SB.
  out += Escape(payload);
  out += static_cast<char>(Iac);
  out += static_cast<char>(Se);
  return out;
}

// The argument's type picks the width sent: an unsigned char gives one value byte, a std::uint32_t
// four. A plain int would be ambiguous.
std::string ComPortCommand(unsigned char command, unsigned char value) {
  return Subnegotiation(OptionComPort, std::string{static_cast<char>(command), static_cast<char>(value)});
}

std::string ComPortCommand(unsigned char command, std::uint32_t value) {
  std::string payload{static_cast<char>(command)};
  // Highest byte first: 9600 is 0x2580 and goes out as 00 00 25 80. A value byte of FF is doubled
  // later by Subnegotiation.
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((value >> shift) & 0xFF);
  return Subnegotiation(OptionComPort, payload);
}

Negotiator::Negotiator(std::initializer_list<unsigned char> local, std::initializer_list<unsigned char> remote) {
  for (unsigned char option : local) local_[option].wanted = true;
  for (unsigned char option : remote) remote_[option].wanted = true;
}

std::string Negotiator::Start() {
  std::string out;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int option = 0; option < 256; ++option) {
    const auto o = static_cast<unsigned char>(option);
    if (local_[o].wanted && !local_[o].enabled && !local_[o].asked) {
      local_[o].asked = true;
      out += Negotiation(Will, o);
    }
    if (remote_[o].wanted && !remote_[o].enabled && !remote_[o].asked) {
      remote_[o].asked = true;
      out += Negotiation(Do, o);
    }
  }
  return out;
}

std::string Negotiator::Answer(unsigned char verb, unsigned char option) {
  switch (verb) {
    case Do:
      // DO and DONT concern what this side does, so they act on local_; WILL and WONT concern the
      // other side and act on remote_.
      return Reply(local_[option], true, Will, Wont, option);
    case Dont:
      return Reply(local_[option], false, Will, Wont, option);
    case Will:
      return Reply(remote_[option], true, Do, Dont, option);
    case Wont:
      return Reply(remote_[option], false, Do, Dont, option);
    default:
      return {};
  }
}

// The other side asks to `enable` an option of `side` or to disable it;
// `accept` and `refuse` are this side's verbs for it (WILL/WONT for a local
// option, DO/DONT for a remote one). An answer to our own request is none.
std::string Negotiator::Reply(Side& side, bool enable, unsigned char accept, unsigned char refuse,
                              unsigned char option) {
  // Read before it is cleared: the first message for an option settles our request, and later ones
  // count as requests of the peer's own.
  const bool was_asked = side.asked;
  side.asked = false;
  std::string answer;
  if (enable && !side.wanted) {
    // The flag set below keeps a repeated request for an unwanted option from being refused again.
    if (!side.refused) answer = Negotiation(refuse, option);
    side.refused = true;
  } else if (enable && !side.enabled) {
    side.enabled = true;
    // After Start has sent WILL 44, a DO 44 enables the option silently; without that request, the
    // same DO is answered with WILL 44.
    if (!was_asked) answer = Negotiation(accept, option);
  } else if (!enable) {
    side.refused = true;
    // Turning an option off is confirmed only if it was on.
    if (side.enabled) {
      side.enabled = false;
      answer = Negotiation(refuse, option);
    }
  }
  // The limit counts answers per option and direction, and silent cases use none of it. The flags
  // above have already changed when it withholds an answer.
  if (answer.empty() || side.answers >= MaxAnswers) return {};
  ++side.answers;
  return answer;
}

}  // namespace korvane::telnet
