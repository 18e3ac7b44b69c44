// SPDX-License-Identifier: MIT
#include "gateway/bridge_request.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>

#include "common/report.h"
#include "common/timestamp.h"
#include "common/version.h"
#include "gateway/topics.h"
#include "korvane/lines/line_url.h"

namespace korvane::cli::serve {
namespace {

using Json = nlohmann::json;

// Used only in the message for an unknown name; a new branch in ParseRequest needs its name added
// here too.
constexpr std::string_view RequestNames = "health, read, scan, reload";

std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The transaction's JSON, or why it is refused.
std::string Transaction(const Json& value, std::string* why) {
  // The result is JSON text, quotes included, ready for ResponsePayload to insert. The limit
  // counts the decoded string, so escapes can make the echo longer than MaxTransactionBytes.
  if (value.is_string() && value.get_ref<const std::string&>().size() <= MaxTransactionBytes) return Dump(value);
  // A whole number echoes as it came; one beyond 64 bits, or with a
  // fraction, would come back in another spelling.
  if (value.is_number_integer()) return Dump(value);
  *why = "transaction must be a string of at most " + std::to_string(MaxTransactionBytes) + " bytes or a whole number";
  // The empty text means nothing by itself; the caller looks at why.
  return "";
}

// Checks one request's body against the configuration. Each check returns false after leaving its
// reason in error, so checks chained with && stop at the first problem and report that one. It
// holds references, so the configuration and the body must outlive it.
class Reader {
 public:
  Reader(const Config& config, const Json& body) : config_(config), body_(body) {}

  // Every key of the body is one of `known` (or the transaction).
  bool OnlyKeys(std::string_view request, std::initializer_list<std::string_view> known) {
    // An unknown key is refused, not ignored: a misspelt "line" in a health request would
    // otherwise quietly ask for every line.
    for (const auto& [key, value] : body_.items()) {
      if (key == "transaction" || std::find(known.begin(), known.end(), key) != known.end()) continue;
      // The echoed key is cut at 64 bytes so that a long one cannot swell the answer.
      return Fail(std::string(request) + " takes no key " + JsonString(std::string_view(key).substr(0, 64)));
    }
    return true;
  }

  // The line named by "line"; required or not.
  bool Line(bool required, std::optional<std::size_t>* index) {
    const auto it = body_.find("line");
    // An absent optional line leaves the index empty, which a health request takes as all lines.
    if (it == body_.end()) return !required || Fail("\"line\" is missing: the name of a line");
    if (!it->is_string()) return Fail("\"line\" must be a line's name");
    const std::string& name = it->get_ref<const std::string&>();
    // The index is the line's place in config.lines, the same place the bridge uses to pick its
    // poller.
    for (std::size_t i = 0; i < config_.lines.size(); ++i) {
      if (config_.lines[i].name == name) {
        *index = i;
        return true;
      }
    }
    return Fail("no line is named " + JsonString(std::string_view(name).substr(0, Limits::NameBytes)));
  }

  // An integer key within low..high; `value` untouched when it is absent and not required.
  bool Integer(std::string_view key, bool required, std::int32_t low, std::int32_t high, std::int32_t* value) {
    const auto it = body_.find(key);
    const std::string quoted = "\"" + std::string(key) + "\"";
    if (it == body_.end()) return !required || Fail(quoted + " is missing");
    // The unsigned test comes first because a value such as 18446744073709551615 would become -1
    // when read as a signed 64-bit number. A number written with a fraction, even 5.0, is not an
    // integer here and is refused.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > 0x7fffffffu) ||
        it->get<std::int64_t>() < low || it->get<std::int64_t>() > high) {
      return Fail(quoted + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    *value = static_cast<std::int32_t>(it->get<std::int64_t>());
    return true;
  }

  bool Read(BridgeRequest& request) {
    // Line must succeed before the index is used below; the && order sees to that.
    if (!OnlyKeys("read", {"line", "address", "op", "channel"}) || !Line(true, &request.line) ||
        !Integer("address", true, 0, 255, &request.address)) {
      return false;
    }
    const LineConfig& line = config_.lines[*request.line];
    const bool configured = std::any_of(line.modules.begin(), line.modules.end(),
                                        [&](const ModuleConfig& m) { return m.address == request.address; });
    // A read is limited to configured modules; only a scan goes to other addresses.
    if (!configured) {
      return Fail("line " + line.name + " has no module " + std::to_string(request.address) +
                  " in its configuration: a read goes to a configured module (a scan finds the others)");
    }
    const auto op = body_.find("op");
    if (op == body_.end() || !op->is_string())
      return Fail("\"op\" is missing: one of ain, ain8, din, dinx, din4, din16");
    const std::string& key = op->get_ref<const std::string&>();
    request.op = korvane::FindOperation(key);
    // Unknown names and operations that do not read get the same refusal, which keeps output
    // commands from entering through a read request.
    if (request.op == nullptr || !request.op->reads()) {
      return Fail("\"op\" " + JsonString(std::string_view(key).substr(0, 16)) +
                  " is not a read: one of ain, ain8, din, dinx, din4, din16");
    }
    if (!request.op->takes_channel) {
      // Refused so that nobody takes the answer for the reading of that one channel.
      if (body_.contains("channel")) return Fail(key + " reads the whole module and takes no \"channel\"");
      return true;
    }
    // 0 to 255 is only the outer range; the operation's own check below may accept fewer channels,
    // and its text, when not empty, becomes the error.
    if (!Integer("channel", true, 0, 255, &request.channel)) return false;
    const std::string refusal = request.op->refusal({request.address, request.channel, 0.0f, 0});
    return refusal.empty() || Fail(refusal);
  }

  bool Scan(BridgeRequest& request) {
    // Keys that are absent leave first and last at the defaults of BridgeRequest.
    if (!OnlyKeys("scan", {"line", "first", "last"}) || !Line(true, &request.line) ||
        !Integer("first", false, 0, 255, &request.first) || !Integer("last", false, 0, 255, &request.last)) {
      return false;
    }
    // Compared after both are read, so a given "first" is also held against a default "last".
    // Equal values are accepted and cover one address.
    if (request.first > request.last) return Fail("\"first\" is above \"last\"");
    return true;
  }

  // Returns false in every case, so that a check can set its reason and end in one expression.
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  std::string error;

 private:
  const Config& config_;
  const Json& body_;
};

}  // namespace

// The result holds either a request or an error. The transaction is filled in as soon as it is
// known, so errors found after it can still be echoed with it.
ParsedRequest ParseRequest(const Config& config, std::string_view name, std::string_view payload) {
  ParsedRequest parsed;
  // A payload of nothing but white space counts as an empty object: enough for health or reload,
  // while read and scan then fail for lack of a line.
  const bool blank = payload.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // Parsing without exceptions gives a discarded value for bad JSON, which fails the object test
  // below just as an array or a number does.
  const Json body = blank ? Json::object() : Json::parse(payload, nullptr, false);
  if (!body.is_object()) {
    parsed.error = "the payload must be empty or a JSON object";
    return parsed;
  }
  if (const auto it = body.find("transaction"); it != body.end()) {
    parsed.transaction = Transaction(*it, &parsed.error);
    // A refused transaction ends the parsing, since the client could not match the answer to its
    // request.
    if (!parsed.error.empty()) return parsed;
  }
  Reader reader(config, body);
  BridgeRequest request;
  bool ok = false;
  if (name == "health") {
    request.kind = RequestKind::Health;
    ok = reader.OnlyKeys("health", {"line"}) && reader.Line(false, &request.line);
  } else if (name == "read") {
    request.kind = RequestKind::Read;
    ok = reader.Read(request);
  } else if (name == "scan") {
    request.kind = RequestKind::Scan;
    ok = reader.Scan(request);
  } else if (name == "reload") {
    request.kind = RequestKind::Reload;
    // The empty list still lets "transaction" through, as OnlyKeys accepts it for every request.
    ok = reader.OnlyKeys("reload", {});
  } else {
    // The name comes from the topic, so it is cut before it is echoed.
    reader.Fail("unknown request " + JsonString(name.substr(0, EchoRequestName)) + "; the gateway answers " +
                std::string(RequestNames));
  }
  if (ok) {
    // Copied only when all checks passed, so a half-filled request never reaches the caller.
    parsed.request = request;
  } else {
    parsed.error = reader.error;
  }
  return parsed;
}

// data and transaction must already be JSON, since they are inserted as they are; only error is
// plain text and gets quoted. An error "x" with transaction 7 and no data gives
// {"status":"error","error":"x","transaction":7}.
std::string ResponsePayload(bool ok, std::string_view data, std::string_view error, std::string_view transaction) {
  std::string text = ok ? "{\"status\":\"ok\"" : "{\"status\":\"error\"";
  if (!data.empty()) text += ",\"data\":" + std::string(data);
  if (!ok) text += ",\"error\":" + JsonString(error);
  if (!transaction.empty()) text += ",\"transaction\":" + std::string(transaction);
  return text + "}";
}

// Returns the reason for a refusal, or an empty text when the topic may be used. The gateway's own
// topics are refused so that an answer cannot land on one of them.
std::string ResponseTopicProblem(const Config& config, std::string_view topic) {
  if (topic.empty()) return "the response topic is empty";
  // The length is given because the set itself holds a NUL, at which a plain literal would end.
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) {
    return "the response topic holds '+', '#' or a NUL: one publishes to a topic, not a filter";
  }
  if (topic.front() == '$') return "the response topic is a '$' topic, which is the broker's";
  // Compares whole topic levels: the prefix a/b covers a/b and a/b/c but not a/bc.
  const auto under = [&](std::string_view prefix) {
    return topic == prefix ||
           (topic.size() > prefix.size() && topic.starts_with(prefix) && topic[prefix.size()] == '/');
  };
  const std::string responses = BridgeResponsePrefix(config.broker.prefix);
  // Topics under the response prefix are the exception, and need at least one character after it.
  if (under(config.broker.prefix) && !(topic.size() > responses.size() && topic.starts_with(responses))) {
    return "the response topic is one of the gateway's own; answers go under " + responses;
  }
  // Home Assistant's prefix is kept clear only when that section is configured.
  if (config.homeassistant.section && under(config.homeassistant.prefix)) {
    return "the response topic is under Home Assistant's prefix " + config.homeassistant.prefix;
  }
  return "";
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// From the longest form to the shortest; BridgeInfo tries them in this order.
enum class Detail { Full, Addresses, Counts };
constexpr std::size_t MaxShownDevice = 256;

// Name, device and baud are given at every level; what shrinks is the modules, from their reads
// and outputs to bare addresses and then to a number.
OrderedJson Lines(const Config& config, Detail detail) {
  OrderedJson lines = OrderedJson::array();
  for (const LineConfig& line : config.lines) {
    std::string device = ShownDevice(line.device);
    // The last resort keeps each line within some hundreds of bytes whatever its device's path.
    if (detail == Detail::Counts && device.size() > MaxShownDevice) device.resize(MaxShownDevice);
    OrderedJson entry = {{"name", line.name}, {"device", device}, {"baud", line.baud}};
    if (!line.modbus.empty()) entry["modbus"] = line.modbus;
    if (detail == Detail::Counts) {
      entry["module_count"] = line.modules.size();
    } else {
      OrderedJson modules = OrderedJson::array();
      for (const ModuleConfig& module : line.modules) {
        if (detail == Detail::Addresses) {
          modules.push_back(module.address);
          continue;
        }
        OrderedJson reads = OrderedJson::array();
        for (const Read& read : module.reads) {
          std::string text(read.row().key);
          // A negative channel means that the read has none. Key ain, channel 3 and 500 ms give
          // "ain 3 every 500ms"; without a channel it is "ain every 500ms".
          if (read.channel >= 0) text += " " + std::to_string(read.channel);
          reads.push_back(text + " every " + std::to_string(read.every_ms) + "ms");
        }
        modules.push_back({{"address", module.address},
                           {"reads", std::move(reads)},
                           {"outputs", !module.aout_channels.empty() || !module.dout_channels.empty()}});
      }
      entry["modules"] = std::move(modules);
    }
    lines.push_back(std::move(entry));
  }
  return lines;
}

}  // namespace

std::string BridgeInfo(const Config& config, std::chrono::system_clock::time_point started,
                       std::chrono::system_clock::time_point configured, bool web) {
  // Worked out from the whole configuration, so these two flags stay right when the list of lines
  // is abridged.
  bool outputs = false;
  bool modbus = false;
  for (const LineConfig& line : config.lines) {
    modbus = modbus || !line.modbus.empty();
    for (const ModuleConfig& module : line.modules) {
      outputs = outputs || !module.aout_channels.empty() || !module.dout_channels.empty();
    }
  }
  std::string text;
  // Stops at the first form that fits MaxInfoBytes. If none does, the Counts form is returned all
  // the same, so the limit is a goal and not a guarantee.
  for (const Detail detail : {Detail::Full, Detail::Addresses, Detail::Counts}) {
    OrderedJson info = {{"version", std::string(Version())},
                        {"started", IsoTimestamp(started)},
                        {"configured", IsoTimestamp(configured)},
                        {"lines", Lines(config, detail)},
                        {"outputs", outputs},
                        {"modbus", modbus},
                        {"discovery", config.homeassistant.section && config.homeassistant.discovery},
                        {"requests", config.bridge.requests},
                        {"web", web}};
    // Tells a reader that modules are shortened or only counted, not missing from the
    // configuration.
    if (detail != Detail::Full) info["abridged"] = true;
    text = info.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    if (text.size() <= MaxInfoBytes) break;
  }
  return text;
}

namespace {

// The statuses that occurred, by their keys.
OrderedJson ByStatus(const std::array<std::uint64_t, figures::StatusKinds>& counts) {
  // Made an object from the start, so that no counts at all gives {} and not null.
  OrderedJson json = OrderedJson::object();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != 0) json[std::string(figures::StatusKey(i))] = counts[i];
  }
  return json;
}

OrderedJson Milliseconds(const std::optional<double>& seconds) {
  // No measurement gives null, which a reader can tell from a reply time of 0.
  if (!seconds) return nullptr;
  // 0.01234 s becomes 123.4, rounds to 123 and gives 12.3 ms.
  return std::round(*seconds * 1e4) / 10;  // to 0.1 ms
}

}  // namespace

// The line is a position in snapshot.lines, and without one all running lines are told. A line
// that is no longer running is left out even when asked for by its index, which gives an empty
// list.
std::string HealthData(const Snapshot& snapshot, std::optional<std::size_t> line) {
  OrderedJson lines = OrderedJson::array();
  for (std::size_t l = 0; l < snapshot.lines.size(); ++l) {
    if (line && *line != l) continue;
    const figures::Line& figures = snapshot.lines[l];
    if (!figures.running) continue;  // dropped by a reload
    OrderedJson modules = OrderedJson::array();
    for (const figures::Module& module : figures.modules) {
      // Sums the exchanges of all the module's operations, slot by slot; the slots are those that
      // ByStatus turns into keys.
      std::array<std::uint64_t, figures::StatusKinds> total{};
      for (const figures::Operation& op : module.operations) {
        for (std::size_t i = 0; i < total.size(); ++i) total[i] += op.exchanges[i];
      }
      modules.push_back({{"address", module.address},
                         {"available", module.up},
                         {"last_answer", module.last_answer ? OrderedJson(IsoTimestamp(*module.last_answer)) : nullptr},
                         {"reply_median_ms", Milliseconds(module.reply_median_s)},
                         {"reply_p95_ms", Milliseconds(module.reply_p95_s)},
                         {"last_hour", ByStatus(module.last_hour)},
                         {"since_start", ByStatus(total)}});
    }
    // The rates are rounded to keep the answer short: a busy fraction of 0.12345 is given as
    // 0.123.
    lines.push_back({{"name", figures.name},
                     {"device", ShownDevice(figures.device)},
                     {"open", figures.open},
                     {"losses", figures.losses},
                     {"reopens", figures.reopens},
                     {"exchanges_per_second", std::round(figures.exchanges_per_second * 10) / 10},
                     {"busy_fraction", std::round(figures.busy_fraction * 1000) / 1000},
                     {"modules", std::move(modules)}});
  }
  const OrderedJson health = {{"version", snapshot.version},
                              {"uptime_s", std::round(snapshot.uptime_s)},
                              {"broker_connected", snapshot.mqtt_connected},
                              {"lines", std::move(lines)}};
  return health.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// A token bucket: each request takes one token, and time puts them back up to burst_. With 10 a
// second and a burst of 20, a full bucket lets 20 through at once and refuses the 21st; 0.2 s
// later there are 2 tokens again.
bool RateLimit::Take(std::chrono::steady_clock::time_point now) {
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    // A time that is not later than the last one adds nothing, and min keeps a long quiet spell
    // from saving up more than one burst.
    if (seconds > 0) tokens_ = std::min(burst_, tokens_ + seconds * per_second_);
  }
  // Moves on even when the request is refused, because the time up to now has been credited;
  // fractions of a token stay in tokens_ and add up.
  if (!last_ || now > *last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace korvane::cli::serve
