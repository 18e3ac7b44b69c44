// SPDX-License-Identifier: MIT
// The configuration of `korvane serve`: the broker, the lines and, per line,
// the modules and what to read from them. Read from a TOML file; every error
// names the file, the line in it and what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/channels.h"
#include "gateway/output_plan.h"
#include "korvane/operations.h"
#include "os/rs485.h"

namespace korvane::cli::serve {

// One exchange to repeat: one of the core's reading operations, its channel
// (for those that take one) and the time from one poll to the next (0: as
// often as the line allows).
struct Read {
  korvane::Op op = korvane::Op::ADIn;
  std::int32_t channel = -1;  // -1 for ain8, din4, din16
  std::uint32_t every_ms = 1000;

  // The core's row: the read's key ("din16"), whether it takes a channel.
  const korvane::Operation& row() const { return korvane::OperationOf(op); }
  bool operator==(const Read&) const = default;
};

// The outputs' operation keys, as the core's table names them ("aout", "dout").
inline std::string_view AoutKey() noexcept { return korvane::OperationOf(korvane::Op::DAOut).key; }
inline std::string_view DoutKey() noexcept { return korvane::OperationOf(korvane::Op::DigOut).key; }

struct ModuleConfig {
  std::int32_t address = 0;
  std::vector<Read> reads;
  // The outputs that .../set messages may set; both empty: outputs off.
  std::vector<std::int32_t> aout_channels;
  std::vector<std::int32_t> dout_channels;
  // The values an analog output accepts.
  double aout_min = 0;
  double aout_max = 9999;
  // Safe values, initial values, restore (gateway/output_plan.h).
  OutputPlan plan;
  // The channels described in units (gateway/channels.h); the others publish counts.
  std::vector<ChannelDescription> channels;
  // The same module to the poller, the broker and every front end: a reload keeps it running.
  bool operator==(const ModuleConfig&) const = default;
};

struct LineConfig {
  std::string name;
  std::string device;  // a path or a tcp:// / rfc2217:// URL
  std::int32_t baud = 9600;
  serial::Rs485 rs485;             // rs485, rts_on_send, delay_before_send_us, delay_after_send_us
  std::uint32_t timeout_ms = 500;  // the longest wait for a reply
  // A module that does not answer is probed 1 s later, then twice as late
  // each time it stays silent, up to this (probe_max, in seconds).
  std::uint32_t probe_max_ms = 30000;
  std::string modbus;                // "HOST:PORT" of the line's Modbus TCP server; empty: none
  std::uint32_t modbus_idle_s = 60;  // a Modbus client that sends no request this long is closed
  bool modbus_holes_zero = false;    // an unmapped address inside a block of mapped ones reads 0
  // A described channel's float32 in two registers: the low word first
  // rather than the high one (modbus_word_order = "low_first").
  bool modbus_low_first = false;
  std::vector<ModuleConfig> modules;
  bool operator==(const LineConfig&) const = default;
};

struct BrokerConfig {
  std::string host = "127.0.0.1";
  std::int32_t port = 1883;
  std::string prefix = "korvane";
  std::string client_id;  // empty: korvane-<host name>
  std::string user;
  std::optional<std::string> password;  // never printed
  std::string ca_file;                  // set: TLS, checked against this CA
  std::int32_t keepalive_s = 30;
  std::uint32_t republish_s = 60;  // every reading goes out at least this often
  bool operator==(const BrokerConfig&) const = default;
};

// [homeassistant]: MQTT discovery configs for Home Assistant
// (gateway/discovery.h).
struct HomeAssistantConfig {
  bool section = false;    // the file has [homeassistant]
  bool discovery = false;  // announce the entities; false with the section: withdraw them
  std::string prefix = "homeassistant";
  bool operator==(const HomeAssistantConfig&) const = default;
};

// [web]: the HTTP listener (the page, its writes, the metrics); without the
// section nothing listens.
struct WebConfig {
  bool section = false;
  std::string listen;                // "HOST:PORT" or "[V6]:PORT", bound exactly so
  std::optional<std::string> token;  // the writes' bearer token, never printed; none: writes refused
  std::string token_from;            // where it came from, as --check says
  std::string cert_file;             // both or neither: HTTPS
  std::string key_file;
  bool metrics_channels = false;  // each configured channel's value a series of /metrics too
  bool operator==(const WebConfig&) const = default;
};

// [bridge]: the gateway's own topics under PREFIX/bridge (gateway/bridge.h).
struct BridgeConfig {
  bool requests = false;  // answer requests on PREFIX/bridge/request/NAME
  bool operator==(const BridgeConfig&) const = default;
};

struct Config {
  BrokerConfig broker;
  HomeAssistantConfig homeassistant;
  WebConfig web;
  BridgeConfig bridge;
  std::vector<LineConfig> lines;
  bool operator==(const Config&) const = default;
};

// What the gateway takes, checked before and while the file is read: a file
// it accepts it can run. The nesting limits are checked on the text before
// the TOML reader sees it (a deep enough file would overflow its stack).
struct Limits {
  static constexpr std::size_t FileBytes = 1 << 20;   // the configuration file
  static constexpr std::size_t Nesting = 8;           // [ and { inside each other
  static constexpr std::size_t DottedKeyParts = 8;    // a.b.c...
  static constexpr std::size_t Lines = 64;            // a thread each
  static constexpr std::size_t ModulesPerLine = 256;  // addresses 0-255
  static constexpr std::size_t ReadsPerModule = 256;
  // Every topic the file makes (a read's channel, an output, a module's
  // availability) costs memory in the table, the poller and discovery: the
  // most the gateway holds whatever the lines and modules.
  static constexpr std::size_t Topics = 32768;
  static constexpr std::size_t NameBytes = 64;         // line.name: one topic level
  static constexpr std::size_t PrefixBytes = 256;      // broker.prefix
  static constexpr std::size_t ClientIdBytes = 128;    // broker.client_id
  static constexpr std::size_t PasswordBytes = 1024;   // the first line of password_file
  static constexpr std::size_t TokenBytes = 1024;      // web's token: a header of the request
  static constexpr std::size_t CaFileBytes = 1 << 20;  // broker.ca_file
  // broker.keepalive, s: a lost broker is noticed within twice this, and
  // links through NAT drop a connection idle for some five minutes.
  static constexpr std::int64_t KeepaliveMin = 5;
  static constexpr std::int64_t KeepaliveMax = 300;
};

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `path` (at most Limits::FileBytes). `getenv` looks up password_env
// (null: the process environment). Throws ConfigError "PATH:LINE: what is
// wrong". Beside the file it reads broker.password_file and checks that
// broker.ca_file holds certificates that TLS can use.
Config LoadConfig(const std::string& path, const char* (*getenv)(const char*) = nullptr);
// The same from text, `path` naming it in errors. Any bytes: text beyond
// the limits is refused before it is parsed.
Config ParseConfig(std::string_view text, const std::string& path, const char* (*getenv)(const char*) = nullptr);

// Why TLS could not use `file` as its CA certificates; empty when it can.
std::string CaFileProblem(const std::string& file);

// One entry of a module's read list, e.g. "ain 0-7 every 250ms" or "din16 every 100ms";
// nullopt and `why` when it is not one.
std::optional<std::vector<Read>> ParseReadEntry(std::string_view entry, std::string* why);

}  // namespace korvane::cli::serve
