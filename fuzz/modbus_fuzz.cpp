// SPDX-License-Identifier: MIT
// The gateway's Modbus TCP server as it runs in `korvane serve`: the real
// Server on 127.0.0.1, its line's real LinePoller polling two simulated
// modules (the simulator's bus, in-process) and carrying out the writes. Each
// input is a stream of request bytes sent on one connection in the splits
// its first byte chooses, then the sending side is shut. Every whole request
// up to the first one that is not Modbus gets exactly one reply, in order,
// then the server closes the connection; every reply is well formed: the
// request's transaction id and unit, protocol 0, a length that matches, the
// function code with the data its answer carries, or function | 0x80 with
// one of the exception codes the server documents (gateway/modbus_map.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "gateway/config.h"
#include "gateway/modbus.h"
#include "gateway/mqtt_client.h"
#include "gateway/poller.h"
#include "responder_line.h"
#include "sim/bus.h"

namespace {

using namespace korvane::cli::serve;
using Bytes = std::vector<std::uint8_t>;

// Module 1 with every output, module 2 with inputs only, as the gateway's
// own Modbus tests have them; holes inside a block read 0, module 1's
// outputs start known and a silent client's go to their safe values.
constexpr const char* ConfigText = R"(
[broker]
host = "127.0.0.1"
[[line]]
name = "bench"
device = "/dev/null"
timeout = 50
modbus = "127.0.0.1:PORT"
modbus_holes = "zero"
[[line.module]]
address = 1
read = ["ain 0-7 every 20ms", "din16 every 20ms"]
outputs = ["aout 0-3", "dout 0-31"]
initial = ["aout 0-3 = 0", "dout 0-31 = 0"]
safe = ["dout 0-3 = 0"]
safe_when = ["modbus_silent 1s"]
[[line.module]]
address = 2
read = ["ain8 every 20ms", "din 0-1 every 20ms", "dinx 2 every 20ms", "din4 every 20ms"]
)";

// A port of 127.0.0.1 that no one listens on just now (the configuration
// takes no port 0).
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0,
             "no free port");
  close(fd);
  return ntohs(at.sin_port);
}

std::string ConfigWithPort() {
  std::string text = ConfigText;
  text.replace(text.find("PORT"), 4, std::to_string(FreePort()));
  return text;
}

struct Gateway {
  Config config = ParseConfig(ConfigWithPort(), "modbus-fuzz.toml");
  std::shared_ptr<korvane::testing::LineLog> line_log = std::make_shared<korvane::testing::LineLog>();
  korvane::sim::BusConfig modules;
  std::unique_ptr<korvane::sim::Bus> bus;
  std::mutex bus_mutex;
  std::unique_ptr<MqttClient> broker;  // never started: the readings stay in its table
  std::unique_ptr<LinePoller> poller;
  std::unique_ptr<modbus::Server> server;

  Gateway() {
    for (const int address : {1, 2}) modules.modules.push_back(korvane::sim::ModuleConfig::Default(address));
    bus = std::make_unique<korvane::sim::Bus>(modules);
    auto quiet = [](const std::string&) {};
    broker = std::make_unique<MqttClient>(config.broker, quiet, [](const std::string&, const std::string&) {});
    auto opener = [this](std::int32_t, std::int32_t, std::string*) -> std::unique_ptr<korvane::Line> {
      return std::make_unique<korvane::testing::ResponderLine>(korvane::testing::AtOnce([this](std::string_view frame) {
                                                                 std::lock_guard<std::mutex> lock(bus_mutex);
                                                                 return bus->Respond(frame);
                                                               }),
                                                               line_log);
    };
    poller = std::make_unique<LinePoller>(config.lines[0], *broker, quiet, opener);
    server = std::make_unique<modbus::Server>(config.lines[0], *poller, quiet);
    std::string why;
    FUZZ_CHECK(server->Listen(&why), "cannot listen: %s", why.c_str());
    modbus::Server* to = server.get();
    poller->AddObserver([to](std::int32_t address, std::string_view op, std::int32_t channel,
                             const MqttClient::Reading& reading) { to->Offer(address, op, channel, reading); });
    poller->Start();
    server->Start();
    // Every read polled once, so that reads are answered with values too.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
};

Gateway& TheGateway() {
  static Gateway* gateway = new Gateway();  // runs until the process ends
  return *gateway;
}

std::uint16_t Word(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A million connections a few minutes: the system may be short of a local
  // port for a moment (EADDRNOTAVAIL); it is the machine's, not the server's.
  int tries = 0;
  while (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    FUZZ_CHECK((errno == EADDRNOTAVAIL || errno == EAGAIN || errno == EINTR) && ++tries < 500, "connect: %s",
               std::strerror(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Everything the server sends until it closes (or `within` passes: a
// failure); `reset` when the connection was reset rather than closed.
Bytes ReceiveAll(int fd, std::chrono::milliseconds within, bool* reset) {
  *reset = false;
  Bytes got;
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    FUZZ_CHECK(left.count() > 0, "the server neither answered nor closed within %lld ms (%zu bytes so far)",
               static_cast<long long>(within.count()), got.size());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t chunk[1024];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reset = n < 0 && errno == ECONNRESET;
      return got;
    }
    got.insert(got.end(), chunk, chunk + n);
  }
}

bool DocumentedException(std::uint8_t code) {
  return code == modbus::IllegalFunction || code == modbus::IllegalDataAddress || code == modbus::IllegalDataValue ||
         code == modbus::ServerDeviceFailure || code == modbus::ServerDeviceBusy ||
         code == modbus::GatewayPathUnavailable || code == modbus::GatewayTargetFailed;
}

// `reply` (a whole ADU) answers `request` (a whole ADU).
void CheckReply(const std::uint8_t* request, std::size_t request_length, const std::uint8_t* reply,
                std::size_t reply_length) {
  const std::uint8_t* pdu = request + 7;
  const std::size_t pdu_length = request_length - 7;
  const std::uint8_t function = pdu[0];
  FUZZ_CHECK(Word(reply) == Word(request), "transaction %04x answered as %04x", Word(request), Word(reply));
  FUZZ_CHECK(Word(reply + 2) == 0, "protocol %04x", Word(reply + 2));
  FUZZ_CHECK(reply[6] == request[6], "unit %u answered as %u", request[6], reply[6]);
  const std::uint8_t answered = reply[7];
  if (answered == (function | 0x80)) {
    FUZZ_CHECK(reply_length == 9, "an exception of %zu bytes", reply_length);
    FUZZ_CHECK(DocumentedException(reply[8]), "exception code %02x", reply[8]);
    return;
  }
  FUZZ_CHECK(answered == function, "function %02x answered with %02x", function, answered);
  // The server answers a function it takes only when the request is whole.
  const std::uint16_t count = pdu_length >= 5 ? Word(pdu + 3) : 0;
  switch (function) {
    case 0x01:
    case 0x02:
      FUZZ_CHECK(pdu_length == 5 && reply_length == 9u + (count + 7u) / 8 && reply[8] == (count + 7) / 8,
                 "read of %u bits answered with %zu bytes", count, reply_length);
      break;
    case 0x03:
    case 0x04:
      FUZZ_CHECK(pdu_length == 5 && reply_length == 9u + 2u * count && reply[8] == 2 * count,
                 "read of %u registers answered with %zu bytes", count, reply_length);
      break;
    case 0x05:
    case 0x06:
    case 0x0F:
    case 0x10:
      // The echo of the address and the value (05, 06) or count (0F, 10).
      FUZZ_CHECK(pdu_length >= 5 && reply_length == 12 && std::equal(pdu + 1, pdu + 5, reply + 8),
                 "write %02x answered with %zu bytes", function, reply_length);
      break;
    default:
      FUZZ_CHECK(false, "function %02x answered as if taken", function);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  Gateway& gateway = TheGateway();
  // The first byte: the most bytes of one send (1-256); the rest: the stream.
  const std::size_t split = static_cast<std::size_t>(bytes[0]) + 1;
  const std::uint8_t* stream = bytes + 1;
  const std::size_t length = size - 1;

  const int fd = Connect(gateway.server->port());
  for (std::size_t at = 0; at < length;) {
    const std::size_t n = std::min(split, length - at);
    if (send(fd, stream + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;  // closed by the server already
    at += n;
  }
  shutdown(fd, SHUT_WR);
  bool reset = false;
  const Bytes replies = ReceiveAll(fd, std::chrono::seconds(5), &reset);
  close(fd);

  // The requests the server answers, in order: whole ones up to the first
  // that is not Modbus or announces more than a request can be.
  // A request that is not Modbus closes the connection with what follows it
  // unread: TCP resets the connection then, and the replies still on their
  // way to this side may be lost with it. Those that came are checked.
  bool closes = false;
  for (std::size_t at = 0; length - at >= 7;) {
    const std::uint16_t announced = Word(stream + at + 4);
    if (Word(stream + at + 2) != 0 || announced < 2 || announced > 254) closes = true;
    if (closes || length - at < 6u + announced) break;
    at += 6u + announced;
  }
  const bool some_lost = reset && closes;
  FUZZ_CHECK(!reset || closes, "the connection was reset, though every request was Modbus");

  std::size_t request = 0, reply = 0;
  while (length - request >= 7) {
    const std::uint8_t* header = stream + request;
    const std::uint16_t announced = Word(header + 4);
    if (Word(header + 2) != 0 || announced < 2 || announced > 254) break;
    const std::size_t whole = 6u + announced;
    if (length - request < whole) break;
    if (some_lost && (replies.size() - reply < 9 || replies.size() - reply < 6u + Word(replies.data() + reply + 4))) {
      return 0;
    }
    FUZZ_CHECK(replies.size() - reply >= 9, "request at byte %zu (function %02x) got no reply", request, header[7]);
    const std::size_t reply_length = 6u + Word(replies.data() + reply + 4);
    FUZZ_CHECK(replies.size() - reply >= reply_length, "a reply that announces %zu bytes, %zu came", reply_length,
               replies.size() - reply);
    CheckReply(header, whole, replies.data() + reply, reply_length);
    request += whole;
    reply += reply_length;
  }
  FUZZ_CHECK(reply == replies.size(), "%zu bytes beyond the replies to the requests", replies.size() - reply);
  return 0;
}
