// SPDX-License-Identifier: MIT
#include "gateway/modbus.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "korvane/korvane.h"
#include "os/tcp.h"

namespace korvane::cli::serve::modbus {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The MBAP header: transaction (2), protocol (2, always 0), length (2: the
// bytes after it, unit id and PDU), unit id (1).
constexpr std::size_t HeaderLength = 7;
constexpr std::size_t LargestAdu = 260;  // 7 + a PDU of at most 253
constexpr int LargestLengthField = 254;
// Requests answered from one connection before the others get their turn.
constexpr int RequestsPerTurn = 8;
// A full server says so in the log at most this often.
constexpr auto SayFullEvery = std::chrono::seconds(10);

// The function codes the server answers.
enum Function : int {
  ReadCoils = 0x01,
  ReadDiscreteInputs = 0x02,
  ReadHoldingRegisters = 0x03,
  ReadInputRegisters = 0x04,
  WriteSingleCoil = 0x05,
  WriteSingleRegister = 0x06,
  WriteMultipleCoils = 0x0F,
  WriteMultipleRegisters = 0x10,
};
// A read's function code is the number of the table it reads (Read below).
static_assert(ReadCoils == static_cast<int>(Table::Coils) &&
              ReadDiscreteInputs == static_cast<int>(Table::DiscreteInputs) &&
              ReadHoldingRegisters == static_cast<int>(Table::HoldingRegisters) &&
              ReadInputRegisters == static_cast<int>(Table::InputRegisters));

std::uint16_t Word(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

std::string PeerName(const sockaddr_storage& peer) {
  char host[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// What the line's thread hands back: finished writes; and the stop.
struct Server::Shared {
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::int32_t>> finished;  // connection, status
  bool stop = false;

  ~Shared() {
    if (wake_fd >= 0) close(wake_fd);
  }
  void Wake() const {
    const std::uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0) {
      // Full: the server's thread has a wake-up waiting already.
    }
  }
  void Finish(std::uint64_t id, std::int32_t status) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      finished.emplace_back(id, status);
    }
    Wake();
  }
};

struct Server::Connection {
  std::uint64_t id = 0;
  int fd = -1;
  std::array<std::uint8_t, LargestAdu> buffer{};
  std::size_t have = 0;             // bytes in buffer: requests, the last of them perhaps in part
  std::size_t adu_length = 0;       // the whole request at its front, being answered
  steady_clock::time_point last{};  // connected, or the last whole request
  // Writes of the request that are still on the line's queue, and the first
  // status that was not ok among those done.
  int outstanding = 0;
  std::int32_t failed = StatusOk;

  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

std::string Summary(const LineConfig& line) {
  if (line.modbus.empty()) return "";
  return "  modbus on " + line.modbus + ": unit = module address, up to " + std::to_string(MostClients) +
         " clients, idle " + std::to_string(line.modbus_idle_s) + " s" +
         (line.modbus_holes_zero ? ", holes in a block read 0" : "") + "\n" + RegisterMap(line).Describe();
}

// The line's modules as the server answers for them: its register map and
// the latest values, made again when the modules change.
struct Server::Layout {
  explicit Layout(const LineConfig& modules) : line(modules), map(line), values(map) {}
  LineConfig line;  // the map points into it
  RegisterMap map;
  ValueTable values;
};

std::shared_ptr<Server::Layout> Server::Current() {
  std::lock_guard<std::mutex> lock(layout_mutex_);
  return layout_;
}

void Server::Retake(const LineConfig& next, const std::vector<std::int32_t>& kept) {
  auto layout = std::make_shared<Layout>(next);
  const std::shared_ptr<Layout> before = Current();
  layout->values.Keep(before->values, kept);
  std::lock_guard<std::mutex> lock(layout_mutex_);
  layout_ = std::move(layout);
}

Server::Server(const LineConfig& line, LinePoller& poller, MqttClient::Log log)
    : line_(line),
      poller_(poller),
      log_(std::move(log)),
      layout_(std::make_shared<Layout>(line_)),
      shared_(std::make_shared<Shared>()) {
  // The context only builds and sends replies, on the socket of the
  // connection at hand: it never connects or listens.
  ctx_ = modbus_new_tcp("127.0.0.1", 502);
  mapping_ = modbus_mapping_new(CoilCount, DiscreteInputCount, HoldingRegisterCount, InputRegisterCount);
}

Server::~Server() {
  RequestStop();
  Join();
  connections_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (mapping_ != nullptr) modbus_mapping_free(static_cast<modbus_mapping_t*>(mapping_));
  if (ctx_ != nullptr) {
    modbus_set_socket(static_cast<modbus_t*>(ctx_), -1);
    modbus_free(static_cast<modbus_t*>(ctx_));
  }
}

bool Server::Listen(std::string* why) {
  const auto endpoint = ParseEndpoint(line_.modbus, why);
  if (!endpoint) return false;
  const std::string where = "line " + line_.name + ": cannot listen for Modbus on " + line_.modbus + ": ";
  if (ctx_ == nullptr || mapping_ == nullptr || shared_->wake_fd < 0) {
    *why = where + std::strerror(errno);
    return false;
  }
  // The addresses the host names, and only those: never a wildcard the
  // configuration did not write.
  std::string reason;
  const auto listener = tcp::ListenTcp(endpoint->host, endpoint->port, {.backlog = 64, .non_blocking = true}, &reason);
  if (!listener) {
    *why = where + reason;
    return false;
  }
  listen_fd_ = listener->fd;
  port_ = listener->port;
  return true;
}

void Server::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Server::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->Wake();
}

void Server::Join() {
  if (thread_.joinable()) thread_.join();
}

void Server::Offer(std::int32_t address, std::string_view op, std::int32_t channel,
                   const MqttClient::Reading& reading) {
  Current()->values.Offer(address, op, channel, reading.status, reading.value);
}

void Server::Run() {
  pthread_setname_np(pthread_self(), ("modbus:" + line_.name).substr(0, 15).c_str());
  log_("line " + line_.name + ": Modbus TCP on " + line_.modbus);
  const auto idle = std::chrono::seconds(line_.modbus_idle_s);
  std::vector<pollfd> fds;
  std::vector<std::pair<std::uint64_t, std::int32_t>> finished;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->stop) break;
      finished.swap(shared_->finished);
    }
    for (const auto& [id, status] : finished) Finish(id, status);
    finished.clear();

    // The wake-up, the listener, then every connection that is not waiting
    // for its writes (its next request stays in the socket meanwhile).
    const auto now = steady_clock::now();
    auto wait = milliseconds(1000);
    // Out of descriptors, the listener stays readable: it rests a little
    // instead of waking the thread at once again.
    const bool accepting = now >= accept_again_;
    if (!accepting)
      wait = std::min(wait, std::chrono::duration_cast<milliseconds>(accept_again_ - now) + milliseconds(1));
    fds.assign({{shared_->wake_fd, POLLIN, 0}, {listen_fd_, static_cast<short>(accepting ? POLLIN : 0), 0}});
    for (const auto& c : connections_) {
      const bool busy = c->outstanding > 0;
      fds.push_back({c->fd, static_cast<short>(busy ? 0 : POLLIN), 0});
      if (!busy)
        wait = std::min(wait, std::chrono::duration_cast<milliseconds>(c->last + idle - now) + milliseconds(1));
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max(wait, milliseconds(0)).count())) < 0 && errno != EINTR) {
      log_("line " + line_.name + ": Modbus server: " + std::strerror(errno));
      std::this_thread::sleep_for(milliseconds(100));
      continue;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      if (read(shared_->wake_fd, &count, sizeof count) < 0) {
        // Taken already: the flags it stands for are read under the lock above.
      }
    }
    // Connections by their place in fds; the ones accepted below come after.
    const std::size_t polled = fds.size() - 2;
    std::vector<bool> close_it(connections_.size(), false);
    for (std::size_t i = 0; i < polled; ++i) {
      Connection& c = *connections_[i];
      const short revents = fds[i + 2].revents;
      if (c.outstanding > 0) {
        // Gone while its writes are on the line: they go on, their answer is dropped.
        close_it[i] = (revents & (POLLHUP | POLLERR)) != 0;
        continue;
      }
      if (revents & (POLLIN | POLLHUP | POLLERR)) close_it[i] = !Receive(c);
      if (!close_it[i] && c.outstanding == 0 && steady_clock::now() - c.last >= idle) close_it[i] = true;
    }
    for (std::size_t i = polled; i-- > 0;) {
      if (close_it[i]) connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[1].revents & POLLIN) Accept();
    if (statistics_ != nullptr) statistics_->ModbusClients(line_index_, connections_.size());
  }
  connections_.clear();
  if (statistics_ != nullptr) statistics_->ModbusClients(line_index_, 0);
}

void Server::Accept() {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_again_ = steady_clock::now() + milliseconds(100);
      }
      return;  // none waiting (EAGAIN), or the system cannot take one now
    }
    if (connections_.size() >= MostClients) {
      close(fd);
      ++refused_;
      const auto now = steady_clock::now();
      if (now - said_full_ >= SayFullEvery) {
        log_("line " + line_.name + ": Modbus: " + std::to_string(MostClients) + " clients already, closed " +
             std::to_string(refused_) + " new connection(s), the latest from " + PeerName(peer));
        said_full_ = now;
        refused_ = 0;
      }
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<Connection>();
    connection->id = next_id_++;
    connection->fd = fd;
    connection->last = steady_clock::now();
    connections_.push_back(std::move(connection));
  }
}

bool Server::Receive(Connection& c) {
  for (int turn = 0; turn < RequestsPerTurn && c.outstanding == 0; ++turn) {
    // As much as the buffer holds: mostly one whole request, or several.
    const std::size_t room = c.buffer.size() - c.have;
    const ssize_t n = recv(c.fd, c.buffer.data() + c.have, room, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.have += static_cast<std::size_t>(n);
    if (!Answer(c)) return false;
    if (static_cast<std::size_t>(n) < room) break;  // the socket has no more just now
  }
  return true;
}

bool Server::Answer(Connection& c) {
  while (c.outstanding == 0 && c.have >= HeaderLength) {
    const int length = Word(&c.buffer[4]);
    // Not Modbus, or longer than a request can be: the protocol's answer is to
    // close the connection.
    if (Word(&c.buffer[2]) != 0 || length < 2 || length > LargestLengthField) return false;
    const std::size_t total = 6 + static_cast<std::size_t>(length);
    if (c.have < total) break;
    c.adu_length = total;
    c.last = steady_clock::now();
    poller_.NoteModbusRequest();
    if (!Handle(c)) return false;
    if (c.outstanding > 0) break;  // the request stays in the buffer until its writes are done
    Consume(c);
  }
  return true;
}

void Server::Consume(Connection& c) {
  std::memmove(c.buffer.data(), c.buffer.data() + c.adu_length, c.have - c.adu_length);
  c.have -= c.adu_length;
  c.adu_length = 0;
}

bool Server::Handle(Connection& c) {
  // One layout for the whole request, whatever a reload does meanwhile.
  serving_ = Current();
  const std::uint8_t* pdu = c.buffer.data() + HeaderLength;
  const std::size_t pdu_length = c.adu_length - HeaderLength;
  const int function = pdu[0];
  const bool read = function >= ReadCoils && function <= ReadInputRegisters;
  const bool write_one = function == WriteSingleCoil || function == WriteSingleRegister;
  const bool write_many = function == WriteMultipleCoils || function == WriteMultipleRegisters;
  if (!read && !write_one && !write_many) return Exception(c, IllegalFunction);
  if (serving_->map.Module(c.buffer[6]) == nullptr) return Exception(c, GatewayPathUnavailable);
  if (pdu_length < 5) return Exception(c, IllegalDataValue);
  const int start = Word(pdu + 1);
  if (read) {
    const int count = Word(pdu + 3);
    const bool bits = function <= ReadDiscreteInputs;
    if (pdu_length != 5 || count < 1 || count > (bits ? MODBUS_MAX_READ_BITS : MODBUS_MAX_READ_REGISTERS)) {
      return Exception(c, IllegalDataValue);
    }
    return Read(c, static_cast<Table>(function), start, count);
  }
  const bool analog = function == WriteSingleRegister || function == WriteMultipleRegisters;
  std::vector<std::uint16_t> values;
  if (write_one) {
    const std::uint16_t value = Word(pdu + 3);
    if (pdu_length != 5 || (!analog && value != 0xFF00 && value != 0)) return Exception(c, IllegalDataValue);
    values.push_back(analog ? value : static_cast<std::uint16_t>(value != 0));
  } else {
    const int count = Word(pdu + 3);
    const std::size_t bytes = pdu_length >= 6 ? pdu[5] : 0;
    const std::size_t want = analog ? 2 * static_cast<std::size_t>(count) : (static_cast<std::size_t>(count) + 7) / 8;
    if (count < 1 || count > (analog ? MODBUS_MAX_WRITE_REGISTERS : MODBUS_MAX_WRITE_BITS) || bytes != want ||
        pdu_length != 6 + bytes) {
      return Exception(c, IllegalDataValue);
    }
    for (int i = 0; i < count; ++i) {
      values.push_back(analog ? Word(pdu + 6 + 2 * static_cast<std::ptrdiff_t>(i))
                              : static_cast<std::uint16_t>(pdu[6 + i / 8] >> (i % 8) & 1));
    }
  }
  return Write(c, analog, start, values);
}

bool Server::Read(Connection& c, Table table, int start, int count) {
  const int unit = c.buffer[6];
  std::array<int, MODBUS_MAX_READ_BITS> cells{};
  for (int i = 0; i < count; ++i) {
    int& cell = cells[static_cast<std::size_t>(i)];
    cell = serving_->map.Find(unit, table, start + i);
    // modbus_holes = "zero": a gap inside the unit's block reads 0 (ValueTable's -1).
    if (cell < 0 && !(line_.modbus_holes_zero && serving_->map.InsideBlock(unit, table, start + i))) {
      return Exception(c, IllegalDataAddress);
    }
  }
  std::array<Value, MODBUS_MAX_READ_BITS> got{};
  serving_->values.GetAll(cells.data(), static_cast<std::size_t>(count), got.data());
  auto* mapping = static_cast<modbus_mapping_t*>(mapping_);
  for (int i = 0; i < count; ++i) {
    const Value& v = got[static_cast<std::size_t>(i)];
    if (v.status != StatusOk) return Exception(c, ExceptionFor(v.status));
    const std::size_t at = static_cast<std::size_t>(start) + static_cast<std::size_t>(i);
    switch (table) {
      case Table::Coils:
        mapping->tab_bits[at] = static_cast<std::uint8_t>(v.word);
        break;
      case Table::DiscreteInputs:
        mapping->tab_input_bits[at] = static_cast<std::uint8_t>(v.word);
        break;
      case Table::HoldingRegisters:
        mapping->tab_registers[at] = v.word;
        break;
      case Table::InputRegisters:
        mapping->tab_input_registers[at] = v.word;
        break;
    }
  }
  return Reply(c);
}

bool Server::Write(Connection& c, bool analog, int start, const std::vector<std::uint16_t>& values) {
  const int unit = c.buffer[6];
  const ModuleConfig& module = *serving_->map.Module(unit);
  const Table table = analog ? Table::HoldingRegisters : Table::Coils;
  // Every output must be one the configuration enables, and every value one
  // the tool and a .../set would take, before anything goes to the line.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (serving_->map.Find(unit, table, start + static_cast<int>(i)) < 0) return Exception(c, IllegalDataAddress);
  }
  // Each register's output and the counts it asks for: a float32 in units
  // takes both its registers, the counts of its inverse scaling, and the
  // checks of a set in units.
  std::vector<std::pair<std::int32_t, double>> outputs;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Cell& cell = serving_->map.cell(serving_->map.Find(unit, table, start + static_cast<int>(i)));
    if (cell.half < 0) {
      const std::uint16_t value = values[i];
      if (analog ? value < module.aout_min || value > module.aout_max : value > 1) {
        return Exception(c, IllegalDataValue);
      }
      // The counts of a described aout keep within its min..max in units too.
      const ChannelDescription* d = analog ? FindChannel(module, AoutKey(), cell.channel) : nullptr;
      Scaling exact = d != nullptr ? d->scaling : Scaling{};
      exact.precision = -1;
      if (d != nullptr && ((d->min && exact.Value(value) < *d->min) || (d->max && exact.Value(value) > *d->max))) {
        return Exception(c, IllegalDataValue);
      }
      outputs.emplace_back(cell.channel, value);
      continue;
    }
    if (cell.half != 0 || i + 1 == values.size()) return Exception(c, IllegalDataValue);  // half a float32
    std::string why;
    const auto counts =
        CountsFor(module, *cell.described, FloatOfWords(values[i], values[i + 1], serving_->map.low_first()), &why);
    if (!counts) return Exception(c, IllegalDataValue);
    outputs.emplace_back(cell.channel, *counts);
    ++i;
  }
  std::vector<SetRequest> commands;
  commands.reserve(outputs.size());
  for (const auto& [channel, counts] : outputs) {
    // `line` 0: Submit goes to this line's poller, which does not look at it.
    commands.push_back({0, module.address, analog, channel, counts,
                        [shared = shared_, id = c.id](const OutputResult& result) {
      // Refused on the queue (waited too long, stopping): the line was busy.
      const bool busy = !result.refused.empty() && result.status == StatusOk;
      shared->Finish(id, busy ? StatusQueueFull : result.status);
                        },
                        SetOrigin::Modbus});
  }
  // The line's queue of outputs, the one .../set messages take: all of the
  // request or none of it, so that a refusal never follows a partial write.
  if (const auto refused = poller_.Submit(std::move(commands))) {
    return Exception(c, refused->silent ? GatewayTargetFailed : ServerDeviceBusy);
  }
  c.outstanding = static_cast<int>(outputs.size());
  c.failed = StatusOk;
  return true;
}

void Server::Finish(std::uint64_t id, std::int32_t status) {
  const auto it = std::find_if(connections_.begin(), connections_.end(), [id](const auto& c) { return c->id == id; });
  if (it == connections_.end()) return;  // it went away meanwhile
  Connection& c = **it;
  if (status != StatusOk && c.failed == StatusOk) c.failed = status;
  if (--c.outstanding > 0) return;
  c.last = steady_clock::now();
  bool ok = c.failed == StatusOk ? Reply(c) : Exception(c, ExceptionFor(c.failed));
  // The requests that came behind it, in the buffer already; the socket's at
  // the next turn. A connection to close ends there too (the socket reports it).
  if (ok) {
    Consume(c);
    ok = Answer(c);
  }
  if (!ok) shutdown(c.fd, SHUT_RDWR);
}

bool Server::Reply(Connection& c) {
  if (statistics_ != nullptr) statistics_->ModbusRequest(line_index_, c.buffer[HeaderLength], 0);
  auto* ctx = static_cast<modbus_t*>(ctx_);
  modbus_set_socket(ctx, c.fd);
  return modbus_reply(ctx, c.buffer.data(), static_cast<int>(c.adu_length), static_cast<modbus_mapping_t*>(mapping_)) >
         0;
}

bool Server::Exception(Connection& c, std::uint8_t code) {
  const std::uint8_t function = c.buffer[HeaderLength];
  if (statistics_ != nullptr) statistics_->ModbusRequest(line_index_, function, code);
  if (function >= 0x80) {
    // A function code of the exception range itself: libmodbus would add
    // 0x80 and wrap it to another function (0xFF to 0x7F). The reply keeps
    // the code as it came, which has the exception bit already.
    const std::uint8_t adu[HeaderLength + 2] = {c.buffer[0], c.buffer[1], 0, 0, 0, 3, c.buffer[6], function, code};
    return send(c.fd, adu, sizeof adu, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof adu);
  }
  auto* ctx = static_cast<modbus_t*>(ctx_);
  modbus_set_socket(ctx, c.fd);
  return modbus_reply_exception(ctx, c.buffer.data(), code) > 0;
}

std::unique_ptr<Server> ListenServer(const LineConfig& line, LinePoller& poller, const MqttClient::Log& log,
                                     std::string* why) {
  auto server = std::make_unique<Server>(line, poller, log);
  if (!server->Listen(why)) return nullptr;
  Server* to = server.get();
  poller.AddObserver([to](std::int32_t address, std::string_view op, std::int32_t channel,
                          const MqttClient::Reading& reading) { to->Offer(address, op, channel, reading); });
  poller.AddRetakeHook([to](const LineConfig& next, const std::vector<std::int32_t>& kept) { to->Retake(next, kept); });
  return server;
}

std::vector<std::unique_ptr<Server>> StartServers(const Config& config,
                                                  const std::vector<std::unique_ptr<LinePoller>>& pollers,
                                                  const MqttClient::Log& log, std::string* why,
                                                  Statistics* statistics) {
  std::vector<std::unique_ptr<Server>> servers;
  for (std::size_t i = 0; i < config.lines.size() && i < pollers.size(); ++i) {
    if (config.lines[i].modbus.empty()) continue;
    auto server = ListenServer(config.lines[i], *pollers[i], log, why);
    if (!server) return {};
    server->set_statistics(statistics, i);
    servers.push_back(std::move(server));
  }
  for (auto& server : servers) server->Start();
  return servers;
}

}  // namespace korvane::cli::serve::modbus
