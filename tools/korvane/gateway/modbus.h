// SPDX-License-Identifier: MIT
// A line's Modbus TCP server: one thread per line with `modbus = "HOST:PORT"`,
// non-blocking sockets, at most MostClients connections. Reads are answered
// from the latest values polling holds (gateway/modbus_map.h), never with an
// exchange on the line; writes go to the line's thread through its queue of
// outputs, as .../set messages do, and are answered once the module has
// acknowledged them.
//
// The framing is the server's own: each connection reads into a buffer of one
// ADU at most (the MBAP header tells how long the request is, and one that
// announces more than the protocol allows closes the connection), so a
// client that sends half a request, garbage or nothing never holds up another
// or the polling. libmodbus builds every reply (modbus_reply from a mapping
// the server fills for the request, modbus_reply_exception) and sends it on
// the connection's socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/modbus_map.h"
#include "gateway/mqtt_client.h"
#include "gateway/poller.h"

namespace korvane::cli::serve::modbus {

// Connections beyond this many are accepted and closed at once.
constexpr std::size_t MostClients = 32;

// The line's register map as `--check` shows it; empty without `modbus`.
std::string Summary(const LineConfig& line);

class Server {
 public:
  // `poller` is the line's; it must outlive the server's thread.
  Server(const LineConfig& line, LinePoller& poller, MqttClient::Log log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on the line's `modbus` address; false and why not.
  bool Listen(std::string* why);
  // The port it listens on (the one named, or the one the system gave for 0).
  std::uint16_t port() const noexcept { return port_; }
  const LineConfig& config() const noexcept { return line_; }
  void Start();
  // Asks the thread to stop; it does within some milliseconds.
  void RequestStop();
  void Join();

  // The gateway's counters (gateway/statistics.h), told of the clients and
  // of every request answered; `line` is the line's place in Config::lines.
  // Before Start; it must outlive the server's thread.
  void set_statistics(Statistics* statistics, std::size_t line) {
    statistics_ = statistics;
    line_index_ = line;
  }

  // The line's modules changed in place (LinePoller::Retake: on the line's
  // thread, between its exchanges, so that no reading is offered meanwhile):
  // the register map is made again from `next`, the latest values of the
  // modules at the addresses in `kept` go on, the connections stay.
  void Retake(const LineConfig& next, const std::vector<std::int32_t>& kept);

  // The poller's observer (LinePoller::AddObserver).
  void Offer(std::int32_t address, std::string_view op, std::int32_t channel, const MqttClient::Reading& reading);

 private:
  struct Connection;
  struct Shared;
  struct Layout;
  // The layout requests are answered from now, and readings go to.
  std::shared_ptr<Layout> Current();

  void Run();
  void Accept();
  // Reads what the connection has, up to a few whole requests; false when it
  // is to be closed.
  bool Receive(Connection& connection);
  // Answers the whole requests at the front of its buffer, up to one whose
  // writes are on the line; false when it is to be closed.
  bool Answer(Connection& connection);
  // Drops the request answered from the front of the buffer.
  void Consume(Connection& connection);
  // Answers the ADU at the front of the buffer, or starts its writes; false:
  // close the connection.
  bool Handle(Connection& connection);
  bool Read(Connection& connection, Table table, int start, int count);
  bool Write(Connection& connection, bool analog, int start, const std::vector<std::uint16_t>& values);
  void Finish(std::uint64_t id, std::int32_t status);
  bool Reply(Connection& connection);
  bool Exception(Connection& connection, std::uint8_t code);

  LineConfig line_;
  LinePoller& poller_;
  MqttClient::Log log_;
  std::mutex layout_mutex_;
  std::shared_ptr<Layout> layout_;   // under layout_mutex_; Retake replaces it
  std::shared_ptr<Layout> serving_;  // the server thread's: the layout of the request at hand
  std::shared_ptr<Shared> shared_;   // with the line's thread: finished writes, the wake-up
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ctx_ = nullptr;      // modbus_t: builds and sends the replies
  void* mapping_ = nullptr;  // modbus_mapping_t: the values of the request being answered
  std::vector<std::unique_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 1;
  std::chrono::steady_clock::time_point said_full_{};
  std::chrono::steady_clock::time_point accept_again_{};  // out of descriptors: not before then
  std::uint64_t refused_ = 0;
  Statistics* statistics_ = nullptr;
  std::size_t line_index_ = 0;
  std::thread thread_;
};

// The server of `line` (which names `modbus`), listening and observing the
// line's poller, not started yet; call before the poller starts. Null and
// `why` when it cannot listen.
std::unique_ptr<Server> ListenServer(const LineConfig& line, LinePoller& poller, const MqttClient::Log& log,
                                     std::string* why);

// A server for every line that names `modbus`, each observing its line's
// poller and telling `statistics` (if not null); call before the pollers
// start. Empty and `why` when one cannot listen.
std::vector<std::unique_ptr<Server>> StartServers(const Config& config,
                                                  const std::vector<std::unique_ptr<LinePoller>>& pollers,
                                                  const MqttClient::Log& log, std::string* why,
                                                  Statistics* statistics = nullptr);

}  // namespace korvane::cli::serve::modbus
