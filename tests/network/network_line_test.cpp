// SPDX-License-Identifier: MIT
// The core on network lines: tcp:// and rfc2217:// to the simulator's network
// server (every operation, a server that restarts), to scripted servers that
// misbehave, and URLs that name no line.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault_bench.h"
#include "korvane/lines/line_url.h"
#include "korvane/lines/telnet.h"
#include "korvane/lines/trace.h"
#include "korvane/port.h"
#include "loopback.h"
#include "sim/network_server.h"
#include "sim/simulator.h"

namespace korvane::faults {
namespace {

using namespace std::chrono_literals;
using korvane::testing::LoopbackServer;
using korvane::testing::ReceiveFor;
using korvane::testing::SendAll;
using sim::NetworkServer;

// Drives a Port over loopback sockets and checks what a caller gets back: status, address,
// readings, time taken and reconnects. PortOn makes a port from a URL, InitPort opens it, and Call
// runs one operation and returns an Outcome. The other end is either a NetworkServer in front of a
// Simulator, or a LoopbackServer running a script that shares atomics with the test: a flag that
// tells the script to end and a count of bytes. The port must be opened before the first Call, and
// the server must be listening before that.
constexpr std::uint32_t DeadlineMs = 500;
constexpr double Deadline = DeadlineMs / 1000.0;
constexpr double Margin = 0.6;

// Called without faults, it gives a bus whose one module answers with the values that
// ExpectSuccess compares against.
sim::BusConfig OneDefaultModule(sim::Faults faults = {}) {
  sim::BusConfig config;
  config.modules.push_back(sim::ModuleConfig::Default(Address));
  config.modules[0].faults = std::move(faults);
  return config;
}

std::unique_ptr<Port> PortOn(const std::string& url, std::uint32_t deadline_ms = DeadlineMs) {
  auto port = std::make_unique<Port>(Port::FixedLineOpener(url));
  port->set_reply_deadline_ms(deadline_ms);
  return port;
}

// Compares the readings as well as the status, so the simulated module must still hold its default
// inputs when this runs.
void ExpectSuccess(const Outcome& out, Op op) {
  EXPECT_EQ(out.status, StatusOk) << Name(op);
  EXPECT_EQ(out.readings, DefaultReadings(op)) << Name(op);
}

struct ModeCase {
  const char* name;
  const char* scheme;
  NetworkServer::Mode mode;
};
const ModeCase Modes[] = {{"Raw", "tcp", NetworkServer::Mode::Raw},
                          {"Rfc2217", "rfc2217", NetworkServer::Mode::Rfc2217}};

class OnTheSimulator : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OnTheSimulator, EveryOperationWorksAndBytes0xFFOnTheLineComeThrough) {
  // 0xFF before every reply: raw it is one noise byte, through Telnet it goes
  // out doubled and must come back as one.
  sim::Simulator sim(OneDefaultModule({.garbage = "\xff\xff"}));
  // Port 0 lets the kernel pick a free port; server.port() then tells which one goes into the URL.
  NetworkServer server(sim.device_path(), "127.0.0.1", 0, GetParam().mode);
  auto port = PortOn(std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(port->InitPort(1, 9600), 0) << port->open_error();
  for (Op op : AllOps) ExpectSuccess(Call(*port, op), op);
  // The outputs are read back from the simulator itself, so an output operation that reports
  // success without reaching the module fails here. The single client shows that all operations
  // shared one connection.
  EXPECT_EQ(sim.analog_output(Address, Channel), 6);
  EXPECT_TRUE(sim.digital_output(Address, Channel));
  EXPECT_EQ(server.clients(), 1u);
}

TEST_P(OnTheSimulator, AServerThatRestartsIsReachedAgainByTheCallsAfterTheOneThatLostIt) {
  sim::Simulator sim(OneDefaultModule());
  auto server = std::make_unique<NetworkServer>(sim.device_path(), "127.0.0.1", 0, GetParam().mode);
  // Kept because the second server must listen on the same port: the URL inside the Port does not
  // change.
  const std::uint16_t number = server->port();
  auto port = PortOn(std::string(GetParam().scheme) + "://127.0.0.1:" + std::to_string(number));
  ASSERT_EQ(port->InitPort(1, 9600), 0) << port->open_error();
  ExpectSuccess(Call(*port, Op::ADIn), Op::ADIn);

  server.reset();  // the device server goes down: the connection is closed
  // The call finds the connection closed before its frame, tries to connect
  // again and says at once that it cannot; so does each call while it is down.
  const Outcome lost = Call(*port, Op::Dig16In);
  // A port that is not open leaves the address at 1, unlike the broken exchanges in HostileServer
  // below, which give -1.
  EXPECT_EQ(lost.status, StatusPortNotOpen);
  EXPECT_EQ(lost.address, 1);
  // Margin alone, without the reply deadline: there is no frame on the line whose reply could be
  // waited for.
  EXPECT_LT(lost.seconds, Margin);
  const Outcome down = Call(*port, Op::ADIn);
  EXPECT_EQ(down.status, StatusPortNotOpen);
  EXPECT_LT(down.seconds, Margin);
  // The text comes from the connection attempt made inside the call, as the InitPort above had
  // succeeded.
  EXPECT_NE(port->open_error().find("refused"), std::string::npos) << port->open_error();

  // The simulator kept running and only the network side is new. No InitPort follows, so the first
  // operation in the loop has to connect by itself; the new server counts from zero, and one
  // client means that the later operations reused that connection.
  server = std::make_unique<NetworkServer>(sim.device_path(), "127.0.0.1", number, GetParam().mode);
  for (Op op : AllOps) ExpectSuccess(Call(*port, op), op);
  EXPECT_EQ(server->clients(), 1u);
}

// The mode name becomes the end of the test name, as in Network/OnTheSimulator.<test>/Raw.
INSTANTIATE_TEST_SUITE_P(Network, OnTheSimulator, ::testing::ValuesIn(Modes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkLine, HostNamesIpv4AndBracketedIpv6AddressesAllConnect) {
  sim::Simulator sim(OneDefaultModule());
  // The server listens on IPv4 only, so where localhost also stands for ::1 the open must still
  // end up at 127.0.0.1.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    NetworkServer server(sim.device_path(), "127.0.0.1", 0, NetworkServer::Mode::Raw);
    auto port = PortOn(std::string("tcp://") + host + ":" + std::to_string(server.port()));
    ASSERT_EQ(port->InitPort(1, 9600), 0) << host << ": " << port->open_error();
    ExpectSuccess(Call(*port, Op::Dig4In), Op::Dig4In);
  }
  // The optional lets the server be built inside the try block and live on after it. A host
  // without IPv6 makes the constructor throw, and the test is skipped from there; the IPv4 checks
  // above have run by then.
  std::optional<NetworkServer> v6;
  try {
    v6.emplace(sim.device_path(), "::1", 0, NetworkServer::Mode::Rfc2217);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  auto port = PortOn("rfc2217://[::1]:" + std::to_string(v6->port()));
  ASSERT_EQ(port->InitPort(1, 9600), 0) << port->open_error();
  ExpectSuccess(Call(*port, Op::Dig4In), Op::Dig4In);
}

TEST(NetworkLine, UrlsThatNameNoLineFailTheOpenWithTheReasonInWords) {
  LoopbackServer closed;  // listens, to have a port number; then closed below
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(closed.port());
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1", "no port"},
      {"tcp://127.0.0.1:", "no port"},
      {"tcp://127.0.0.1:0", "port out of range"},
      {"rfc2217://127.0.0.1:65536", "port out of range"},
      {"tcp://127.0.0.1:12ab", "not a number"},
      {"telnet://127.0.0.1:23", "unknown scheme"},
      {"tcp://:4000", "empty host"},
      {"rfc2217://[]:4000", "empty host"},
      {"tcp://[::1:4000", "unclosed"},
      {"tcp://::1:4000", "brackets"},
      {"tcp://user:secret@127.0.0.1:4000", "takes no user name or password"},
      {"rfc2217://secret@[::1]:4000", "takes no user name or password"},
  };
  for (const Case& c : cases) {
    auto port = PortOn(c.url);
    EXPECT_EQ(port->InitPort(1, 9600), -1) << c.url;
    EXPECT_NE(port->open_error().find(c.reason), std::string::npos) << c.url << ": " << port->open_error();
    EXPECT_EQ(Call(*port, Op::ADIn).status, StatusPortNotOpen) << c.url;
  }
}

// What stood before the '@' of a URL is shown nowhere: not in the reason
// of the open through a port number, not in the trace.
TEST(NetworkLine, AUrlsUserInformationIsNeverShown) {
  const std::string url = "tcp://operator:s3cret@127.0.0.1:4000";
  EXPECT_EQ(ShownDevice(url), "tcp://***@127.0.0.1:4000");
  for (const char* same : {"tcp://127.0.0.1:4000", "/dev/ttyUSB0", "tcp://host:1/path@x", ""})
    EXPECT_EQ(ShownDevice(same), same);
  setenv("KORVANE_COM5", url.c_str(), 1);
  std::vector<std::string> trace;
  Port port(TracingOpener(Port::PortNumberOpener(),
                          std::make_shared<TraceLog>([&](std::string_view line) { trace.emplace_back(line); })));
  EXPECT_EQ(port.InitPort(5, 9600), -1);
  unsetenv("KORVANE_COM5");
  EXPECT_EQ(port.open_error(),
            "tcp://***@127.0.0.1:4000: a line URL takes no user name or password (nothing before an '@')");
  ASSERT_FALSE(trace.empty());
  for (const std::string& line : trace) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  EXPECT_NE(trace[0].find("could not open tcp://***@127.0.0.1:4000 (port 5): a line URL takes no user"),
            std::string::npos)
      << trace[0];
}

TEST(NetworkLine, AConnectionRefusedFailsTheOpenAtOnce) {
  std::uint16_t number;
  {
    // The listener lives just for this block. Once it is gone nothing listens on its number, and
    // the kernel refuses connections there at once.
    LoopbackServer gone;
    number = gone.port();
  }
  for (const char* scheme : {"tcp", "rfc2217"}) {
    auto port = PortOn(std::string(scheme) + "://127.0.0.1:" + std::to_string(number));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->InitPort(1, 9600), -1);
    // Far below the 3000 ms connect time that the next test waits out, so a refusal must not be
    // treated as silence.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_NE(port->open_error().find("refused"), std::string::npos) << port->open_error();
  }
}

TEST(NetworkLine, AServerThatNeverAcceptsFailsTheOpenAfterTheConnectTime) {
  // Backlog 0 and nobody accepting: the first connection fills the queue,
  // the kernel drops the next one's handshake.
  LoopbackServer full({}, 0, 0);
  auto first = PortOn(full.Url("tcp"));
  ASSERT_EQ(first->InitPort(1, 9600), 0) << first->open_error();
  auto second = PortOn(full.Url("tcp"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second->InitPort(1, 9600), -1);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 2.9);
  EXPECT_LT(seconds, 3.6);
  EXPECT_NE(second->open_error().find("no answer within 3000 ms; the next attempt in 10.0 s"), std::string::npos)
      << second->open_error();
  // Until ReconnectIntervalMs have passed, the port does not try again: each
  // call costs nothing and says when the next attempt is; so does a
  // channel operation (-2 at once).
  for (int call = 0; call < 3; ++call) {
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(call == 0 ? second->InitPort(1, 9600) : Call(*second, Op::ADIn).status,
              call == 0 ? -1 : StatusPortNotOpen);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 500ms) << "call " << call;
    EXPECT_NE(second->open_error().find("not tried again before the next attempt in "), std::string::npos)
        << second->open_error();
  }
  // Another URL is not held back by this one.
  std::uint16_t number;
  {
    LoopbackServer gone;
    number = gone.port();
  }
  auto other = PortOn("tcp://127.0.0.1:" + std::to_string(number));
  EXPECT_EQ(other->InitPort(1, 9600), -1);
  EXPECT_NE(other->open_error().find("refused"), std::string::npos) << other->open_error();
}

// Appends byte by byte, so a zero byte becomes part of the string, where a C string literal passed
// to std::string would end at it.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>(b);
  return out;
}

// How a misbehaving server goes on after the frame came (or before it).
using HostileScript =
    std::function<void(int connection, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received)>;

struct HostileCase {
  const char* name;
  const char* scheme;
  std::int32_t status;  // of ADIn
  HostileScript script;
  bool reconnects;  // the line is lost: the next call connects again
};

// Sends `chunk` until the test is over or ten seconds passed; counts what the
// client sent meanwhile.
void Stream(int connection, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received,
            const std::string& chunk) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!over && std::chrono::steady_clock::now() < until) {
    received += ReceiveFor(connection, 0).size();
    pollfd room{connection, POLLOUT, 0};
    if (::poll(&room, 1, 20) <= 0) continue;
    if (::send(connection, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) return;
  }
}

const std::vector<HostileCase>& HostileCases() {
  using namespace korvane::telnet;
  static const std::vector<HostileCase> cases =
      {
          {"RawAcceptsThenSilence", "tcp", StatusNoReply,
           [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    for (int i = 0; i < 400 && !over; ++i) received += ReceiveFor(c, 50).size();
           },
           false},
          {"Rfc2217AcceptsThenSilence", "rfc2217", StatusNoReply,
           [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    for (int i = 0; i < 400 && !over; ++i) received += ReceiveFor(c, 50).size();
           },
           false},
                                        {"RawFlood", "tcp", StatusBadReply,
                                         [](int c, const std::atomic<bool>& over,
                                            std::atomic<std::uint64_t>& received) {
    Stream(c, over, received, std::string(8192, 'x'));
                                         },
                                         false},
      {"Rfc2217FloodOfEscapedFF", "rfc2217", StatusBadReply,
       [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    Stream(c, over, received, std::string(8192, '\xff'));
       },
       false},
      {"EndlessNegotiation", "rfc2217", StatusNoReply,
       [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    std::string chunk;
    for (int i = 0; i < 500; ++i) chunk += Bytes({Iac, Do, OptionBinary, Iac, Dont, OptionBinary, Iac, Will, 77});
    Stream(c, over, received, chunk);
       },
       false},
      {"SubnegotiationThatNeverEnds", "rfc2217", StatusNoReply,
       [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    SendAll(c, Bytes({Iac, Do, OptionComPort, Iac, Sb, OptionComPort}));
    // The reply inside the subnegotiation is not data.
    Stream(c, over, received,
           std::string("\x02"
                       "0600\x03OK")
               .append(4000, 'y'));
       },
       false},
      {"RawResetMidReply", "tcp", StatusBadReply,
       [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    std::string frame;
    for (int i = 0; i < 100 && !over && frame.find('$') == std::string::npos; ++i) frame += ReceiveFor(c, 50);
    received += frame.size();
    SendAll(c,
            "\x02"
            "06");
    std::this_thread::sleep_for(50ms);
    linger hard{1, 0};  // close with a reset
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       true},
      {"Rfc2217ResetMidReply", "rfc2217", StatusBadReply,
       [](int c, const std::atomic<bool>& over, std::atomic<std::uint64_t>& received) {
    SendAll(c, Bytes({Iac, Do, OptionComPort}));
    std::string frame;
    for (int i = 0; i < 100 && !over && frame.find('$') == std::string::npos; ++i) frame += ReceiveFor(c, 50);
    received += frame.size();
    SendAll(c, Bytes({'\x02', '0', Iac, Iac}));
    std::this_thread::sleep_for(50ms);
    linger hard{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
       },
       true},
      };
  return cases;
}

// The parameter is an index into HostileCases(), which the test and the name generator both look
// up.
class HostileServer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(HostileServer, GivesTheRightStatusWithinTheDeadlineAndAnswersABoundedAmount) {
  const HostileCase& c = HostileCases()[GetParam()];
  // Declared before the server, as the script keeps adding to it by reference until the server is
  // gone.
  std::atomic<std::uint64_t> received{0};
  auto peer = std::make_unique<LoopbackServer>(
      [&](int connection, const std::atomic<bool>& over) { c.script(connection, over, received); });
  auto port = PortOn(peer->Url(c.scheme));
  ASSERT_EQ(port->InitPort(1, 9600), 0) << port->open_error();
  const Outcome out = Call(*port, Op::ADIn);
  EXPECT_EQ(out.status, c.status);
  EXPECT_EQ(out.address, -1);
  EXPECT_LT(out.seconds, Deadline + Margin);
  // Whatever the server sends, this side writes its frame and a bounded
  // number of answers, never one per request.
  EXPECT_LT(received.load(), 4096u);
  // Only the time is checked here, as the status depends on the case. After a reset this call is
  // the one that connects again, and the script starts over on the new connection.
  const Outcome next = Call(*port, Op::Dig4In);
  EXPECT_LT(next.seconds, Deadline + Margin);
  port.reset();
  // Read before the server is destroyed. Two connections mean one reconnect after a lost line; one
  // means that bad data alone did not make the port drop the connection.
  const int connections = peer->connections();
  peer.reset();
  EXPECT_EQ(connections, c.reconnects ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Network, HostileServer, ::testing::Range<std::size_t>(0, HostileCases().size()),
                         [](const auto& info) { return std::string(HostileCases()[info.param].name); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;  // their allocators keep freed memory: no peak to measure
#else
constexpr bool Sanitized = false;
#endif

// The peak resident size of this process in KiB since the last ResetPeak.
long PeakKiB() {
  // Goes through the file word by word up to the VmHWM label, whose next word is the number. Gives
  // -1 when there is no such label.
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word)
    if (word == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  return -1;
}
// Writing 5 sets the kernel's peak for this process back to its present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct FloodCase {
  const char* name;
  const char* scheme;
  std::size_t bytes;  // of noise after the frame
  std::string after;  // sent once the noise is out
  std::int32_t status;
  std::int32_t reading;  // ADIn's, when the status is StatusOk
};

class Flood : public ::testing::TestWithParam<FloodCase> {};

// A server floods after the frame: the call reads it all within its deadline
// but keeps only a bounded tail, and still gives the status of what came.
TEST_P(Flood, IsReadThroughWithinTheDeadlineInFlatMemory) {
  const FloodCase& c = GetParam();
  // Written by the server's script and read by the test, hence atomic.
  std::atomic<std::uint64_t> sent{0};
  LoopbackServer peer([&](int connection, const std::atomic<bool>& over) {
    std::string frame;
    for (int i = 0; i < 100 && !over && frame.find('$') == std::string::npos; ++i) frame += ReceiveFor(connection, 50);
    const std::string chunk(64 * 1024, 'x');
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!over && sent < c.bytes && std::chrono::steady_clock::now() < until) {
      pollfd room{connection, POLLOUT, 0};
      if (::poll(&room, 1, 20) <= 0) continue;
      // The last piece is cut to what is left, so that the total can be exactly c.bytes. 100u <<
      // 20 is 104857600 bytes, or 1600 full chunks of 64 KiB.
      const std::size_t size = std::min<std::uint64_t>(chunk.size(), c.bytes - sent);
      const ssize_t n = ::send(connection, chunk.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT);
      // A send may take less than it was offered, so the bytes really taken are counted.
      if (n > 0) sent += static_cast<std::uint64_t>(n);
      if (n < 0 && errno != EAGAIN) return;
    }
    // The ending goes out only behind a complete flood. The loop after it holds the connection
    // open, so the client does not see a close instead of silence.
    if (sent == c.bytes) SendAll(connection, c.after);
    while (!over) ReceiveFor(connection, 50);
  });
  // The library's own deadline: the flood fits into it on loopback.
  auto port = PortOn(peer.Url(c.scheme), 3000);
  ASSERT_EQ(port->InitPort(1, 9600), 0) << port->open_error();
  // The comma runs the reset before the reading. It comes after InitPort, so what opening the port
  // needed is not counted as growth.
  const long before = (ResetPeak(), PeakKiB());
  const Outcome out = Call(*port, Op::ADIn);
  const long grown = PeakKiB() - before;
  EXPECT_EQ(out.status, c.status);
  if (c.status == StatusOk) {
    EXPECT_EQ(out.readings, std::vector<double>{static_cast<double>(c.reading)});
  }
  std::printf("%s: %llu bytes flooded, peak memory grew by %ld KiB in %.2f s\n", c.name,
              static_cast<unsigned long long>(sent.load()), grown, out.seconds);
  // With a sanitizer the size and memory checks are left out, while the status and reading above
  // still count.
  if (!Sanitized) {
    EXPECT_EQ(sent.load(), c.bytes);
    // At most 1 MiB for a flood of up to 100 MiB. The server's script runs in this process too, so
    // its 64 KiB chunk may be part of the growth.
    EXPECT_LT(grown, 1024);
  }
}

const FloodCase FloodCases[] = {
    {"Raw100MB", "tcp", 100u << 20, "", StatusBadReply, 0},
    {"Rfc2217100MB", "rfc2217", 100u << 20, "", StatusBadReply, 0},
    {"RawNoiseThenReply", "tcp", 4u << 20,
     std::string("\x02"
                 "0600\x03OK"),
     StatusOk, 600},
    {"Rfc2217NoiseThenError", "rfc2217", 4u << 20, "ER", StatusModuleError, 0},
};
INSTANTIATE_TEST_SUITE_P(Network, Flood, ::testing::ValuesIn(FloodCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::faults
