// SPDX-License-Identifier: MIT
// The Telnet codec of the rfc2217:// line: what the decoder takes out of the
// data, whole or split at any byte, and a negotiator that never loops.
#include "korvane/lines/telnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::telnet {
namespace {

// Feeds hand-built Telnet byte streams to the decoder, checks the bytes the encoder returns, and
// plays requests against the negotiator. The decoder keeps its state between Feed calls and
// appends to the caller's data and event containers, so a command may begin in one call and finish
// in the next. Its events carry the verb and option that a Negotiator's Answer takes, and the
// bytes Answer returns go to the other side's decoder. The last test closes that circle with two
// negotiators.
std::string B(std::initializer_list<unsigned char> bytes) {
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>(b);
  return out;
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string data;
  std::vector<std::string> events;  // "WILL 44", "SB 44 <payload>"
};

// The payload goes in as decoded, with doubled 255s already made one: the bytes 44, 101, 255, 255
// between SB and the closing IAC SE read "SB 44 e\xff".
std::string Describe(const Event& e) {
  if (e.kind == Event::Kind::Subnegotiation) return "SB " + std::to_string(e.option) + " " + e.payload;
  const char* verb = e.verb == Will ? "WILL" : e.verb == Wont ? "WONT" : e.verb == Do ? "DO" : "DONT";
  return std::string(verb) + " " + std::to_string(e.option);
}

// Literals such as "\x02" "0600" stay in two pieces because a hex escape takes in every hex digit
// that follows it; joined, the 0600 would become part of the escape.
const DecodeCase DecodeCases[] = {
    {"PlainData",
     "\x02"
     "0600\x03OK",
     "\x02"
     "0600\x03OK",
     {}},
    {"DoubledIacIsOneFF", B({'a', Iac, Iac, 'b'}), B({'a', Iac, 'b'}), {}},
    {"Negotiations",
     B({Iac, Will, 0, 'x', Iac, Do, 44, Iac, Wont, 1, Iac, Dont, 3}),
     "x",
     {"WILL 0", "DO 44", "WONT 1", "DONT 3"}},
    {"NotifyModemStateRemoved", B({'a', Iac, Sb, 44, 107, 0x30, Iac, Se, 'b'}), "ab", {"SB 44 k0"}},
    {"IacIacInsideASubnegotiation", B({Iac, Sb, 44, 101, Iac, Iac, Iac, Se}), "", {"SB 44 e\xff"}},
    {"OneByteCommandsRemoved", B({'a', Iac, 241, Iac, 249, 'b'}), "ab", {}},
    {"ACommandEndsAnUnfinishedSubnegotiation", B({Iac, Sb, 44, 'z', Iac, Will, 0, 'd'}), "d", {"WILL 0"}},
    // The byte after SB is the option even when it is 255 (found by fuzz_telnet).
    {"OptionFFOfASubnegotiation",
     B({Iac, Sb, Iac, 0xE8, '4', Iac, Se, 'x'}),
     "x",
     {"SB 255 \xE8"
      "4"}},
};

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, GivesTheSameDataAndEventsWholeOrSplitAtAnyByte) {
  const DecodeCase& c = GetParam();
  // Split 0 and split size() each make one of the two chunks empty, so the whole input in a single
  // call is covered too. Each split needs a fresh decoder, since state left by the previous one
  // would carry over.
  for (std::size_t split = 0; split <= c.input.size(); ++split) {
    Decoder decoder;
    std::string data;
    std::vector<Event> events;
    decoder.Feed(std::string_view(c.input).substr(0, split), data, events);
    decoder.Feed(std::string_view(c.input).substr(split), data, events);
    EXPECT_EQ(data, c.data) << "split at " << split;
    std::vector<std::string> seen;
    for (const Event& e : events) seen.push_back(Describe(e));
    EXPECT_EQ(seen, c.events) << "split at " << split;
  }
}

// The case name becomes part of the test's name, so it must be unique in the table and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Telnet, Decode, ::testing::ValuesIn(DecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TelnetDecoder, ASubnegotiationThatNeverEndsKeepsABoundedPayloadAndNoData) {
  Decoder decoder;
  std::string data;
  std::vector<Event> events;
  decoder.Feed(B({Iac, Sb, 44}), data, events);
  for (int i = 0; i < 1000; ++i) decoder.Feed(std::string(1000, 'x'), data, events);
  EXPECT_TRUE(data.empty());
  decoder.Feed(B({Iac, Se, 'k'}), data, events);
  ASSERT_EQ(events.size(), 1u);
  // Of the million bytes sent, exactly MaxPayload are kept and the rest dropped, yet the event
  // still arrives. The 'k' after IAC SE shows the decoder is back to reading data.
  EXPECT_EQ(events[0].payload.size(), Decoder::MaxPayload);
  EXPECT_EQ(data, "k");
}

TEST(TelnetEncoder, DoublesFFInDataAndInSubnegotiationPayloads) {
  EXPECT_EQ(Escape(B({'a', Iac, 'b', Iac})), B({'a', Iac, Iac, 'b', Iac, Iac}));
  // The value goes out high byte first as 0, 1, C2, FF, and the FF is doubled. Sent single, it
  // would pair with the IAC of the closing IAC SE, and the end would be missed.
  EXPECT_EQ(ComPortCommand(SetBaudRate, std::uint32_t{0x0001C2FF}), B({Iac, Sb, 44, 1, 0, 1, 0xC2, Iac, Iac, Iac, Se}));
  // The argument's type sets the width: the uint32_t above gives four bytes, this unsigned char
  // one.
  EXPECT_EQ(ComPortCommand(SetDataSize, static_cast<unsigned char>(8)), B({Iac, Sb, 44, 2, 8, Iac, Se}));
}

TEST(TelnetNegotiator, AgreesOnceRefusesOnceAndAnswersABoundedNumberOfTimes) {
  Negotiator client({OptionBinary, OptionComPort}, {OptionBinary});
  // OptionBinary is in both sets, so it is offered with WILL and asked for with DO; OptionComPort
  // is only in the local set and gets a WILL alone.
  EXPECT_EQ(client.Start(), B({Iac, Will, 0, Iac, Do, 0, Iac, Will, 44}));
  // The answer to our own request needs none back.
  EXPECT_EQ(client.Answer(Do, OptionComPort), "");
  EXPECT_TRUE(client.local_enabled(OptionComPort));
  EXPECT_EQ(client.Answer(Do, OptionComPort), "");  // no change: no answer
  // An option it does not do is refused once, however often it is asked.
  EXPECT_EQ(client.Answer(Do, 24), B({Iac, Wont, 24}));
  EXPECT_EQ(client.Answer(Do, 24), "");
  EXPECT_EQ(client.Answer(Will, 1), B({Iac, Dont, 1}));
  EXPECT_EQ(client.Answer(Will, 1), "");
  // A peer that switches an option on and off for ever gets a bounded number
  // of answers.
  int answers = 0;
  for (int i = 0; i < 1000; ++i) {
    // Adds one for each non-empty answer, so the 2000 requests of this loop may draw at most
    // eight.
    answers += !client.Answer(Dont, OptionBinary).empty();
    answers += !client.Answer(Do, OptionBinary).empty();
  }
  EXPECT_LE(answers, 8);
  EXPECT_GE(answers, 1);
  EXPECT_TRUE(client.Answer(Wont, 55).empty());  // never on: nothing to say
}

TEST(TelnetNegotiator, TwoSidesAgreeWithoutLooping) {
  Negotiator client({OptionBinary, OptionComPort}, {OptionBinary, OptionSuppressGoAhead});
  Negotiator server({OptionBinary, OptionSuppressGoAhead}, {OptionBinary, OptionComPort});
  std::string to_server = client.Start();
  std::string to_client = server.Start();
  // Ten rounds is the limit, so two sides that keep answering each other fail the check below
  // instead of hanging the test.
  for (int round = 0; round < 10 && !(to_server.empty() && to_client.empty()); ++round) {
    Decoder at_server, at_client;
    std::string data;
    std::vector<Event> events;
    at_server.Feed(to_server, data, events);
    to_server.clear();
    // The server's answers wait here because to_client still holds what the client has to read in
    // this round.
    std::string answers;
    for (const Event& e : events) answers += server.Answer(e.verb, e.option);
    // Feed appends, so without this the client would also answer the requests meant for the
    // server.
    events.clear();
    at_client.Feed(to_client, data, events);
    to_client = answers;
    for (const Event& e : events) to_server += client.Answer(e.verb, e.option);
    EXPECT_TRUE(data.empty());
  }
  EXPECT_TRUE(to_server.empty() && to_client.empty()) << "still negotiating";
  EXPECT_TRUE(client.local_enabled(OptionComPort));
  // One option seen from both ends: what is local to the client is remote to the server.
  EXPECT_TRUE(server.remote_enabled(OptionComPort));
  EXPECT_TRUE(client.local_enabled(OptionBinary) && client.remote_enabled(OptionBinary));
  EXPECT_TRUE(client.remote_enabled(OptionSuppressGoAhead));
}

}  // namespace
}  // namespace korvane::telnet
