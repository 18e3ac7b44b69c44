// SPDX-License-Identifier: MIT
#include "gateway/metrics.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace korvane::cli::serve {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// A sample's value as the format writes a float: the shortest text that
// reads back the same, +Inf, -Inf or NaN.
std::string Number(double value) {
  // std::to_chars would spell these as nan and inf in lower case, so the special values are
  // written by hand and never reach it.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Fixed notation where it stays short (a timestamp reads 1800000004.5,
  // not 1.8000000045e+09); the shortest form beyond.
  const double magnitude = std::fabs(value);
  // Examples: 0.25 gives 0.25 and 1234567 stays 1234567, while 2e15 gives 2e+15. The upper limit
  // also bounds the length of the fixed text, which for 1e300 would run to 301 digits.
  const bool fixed = value == 0 || (magnitude >= 1e-6 && magnitude < 1e15);
  // The result's error code is not looked at, so the text must always fit. Within the limits
  // above, fixed notation needs at most 25 characters (sign, 0.00000 and 17 digits), and the
  // shortest form fits too. Widening the limits means checking this size again.
  char text[64];
  const auto end = fixed ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr
                         : std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Counters keep their own overload: through a double, counts above 2^53 would lose their last
// digits.
std::string Number(std::uint64_t value) { return std::to_string(value); }

// Backslash and line feed escaped, and with `quotes` the double quote too
// (a label value's; HELP text keeps its quotes).
std::string Escape(std::string_view text, bool quotes) {
  std::string out;
  // A lower bound only: each escaped character adds one more.
  out.reserve(text.size());
  // One pass over the source text, so a backslash added here is not escaped a second time.
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// Collects the whole answer in one string. The format wants a family's samples together under its
// HELP and TYPE, so call Family first, then Sample for each of its series, before the next Family.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(Escape(help, false)).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // The labels are views, so the strings behind them need to live only until the call returns.
  // Name and keys are written as they stand; only label values are escaped. With the label line =
  // plant and the value 1, the text is korvane_line_open{line="plant"} 1.
  void Sample(std::string_view name, std::initializer_list<Label> labels, const std::string& value) {
    text_.append(name);
    // Without labels the braces are left out too.
    if (labels.size() > 0) {
      text_ += '{';
      bool first = true;
      for (const auto& [key, label] : labels) {
        if (!first) text_ += ',';
        first = false;
        text_.append(key).append("=\"").append(EscapeLabelValue(label)).append("\"");
      }
      text_ += '}';
    }
    text_.append(" ").append(value).append("\n");
  }
  // Moves the text out, so it is the last call on the object.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The statuses every operation's counter shows from the start (so that a
// rate sees the first one), and an unknown one only once it happened.
bool Shown(std::size_t status, std::uint64_t count) { return status + 1 < figures::StatusKinds || count > 0; }

void Gateway(Exposition& out, const Snapshot& s) {
  out.Family("korvane_build_info", "gauge", "The gateway's version, in the label; always 1.");
  out.Sample("korvane_build_info", {{"version", s.version}}, "1");
  out.Family("korvane_start_time_seconds", "gauge", "When the gateway started, in seconds since the Unix epoch.");
  const double now = std::chrono::duration<double>(s.taken.time_since_epoch()).count();
  // The start is derived: the time of the snapshot less the uptime, e.g. 1800000010 - 5.5 =
  // 1800000004.5. Rounding to milliseconds drops the noise of the subtraction, which Number would
  // otherwise print digit by digit.
  out.Sample("korvane_start_time_seconds", {}, Number(std::round((now - s.uptime_s) * 1000) / 1000));
  // Without a broker both families are absent, so a 0 in korvane_mqtt_connected means that a
  // configured broker is not connected.
  if (s.mqtt_configured) {
    out.Family("korvane_mqtt_connected", "gauge", "1 while the gateway is connected to the MQTT broker, else 0.");
    out.Sample("korvane_mqtt_connected", {}, s.mqtt_connected ? "1" : "0");
    out.Family("korvane_mqtt_published_total", "counter", "Messages the gateway handed to the MQTT broker.");
    out.Sample("korvane_mqtt_published_total", {}, Number(s.mqtt_published));
  }
}

// Goes through the lines once per family: a single loop writing all three samples would mix the
// families.
void Lines(Exposition& out, const Snapshot& s) {
  out.Family("korvane_line_open", "gauge", "1 while the line's serial port or device server is open, else 0.");
  for (const auto& line : s.lines) out.Sample("korvane_line_open", {{"line", line.name}}, line.open ? "1" : "0");
  out.Family("korvane_line_reopens_total", "counter",
             "Times the line opened again after it was lost or could not be opened.");
  for (const auto& line : s.lines)
    out.Sample("korvane_line_reopens_total", {{"line", line.name}}, Number(line.reopens));
  out.Family("korvane_line_busy_seconds_total", "counter",
             "Time the line spent in exchanges; its rate is the line's utilisation (0 to 1).");
  for (const auto& line : s.lines) {
    out.Sample("korvane_line_busy_seconds_total", {{"line", line.name}}, Number(line.busy_seconds));
  }
}

void Exchanges(Exposition& out, const Snapshot& s) {
  out.Family("korvane_exchanges_total", "counter",
             "Exchanges with a module (polls, probes, sets, the gateway's own writes) by operation and status.");
  for (const auto& line : s.lines) {
    for (const auto& module : line.modules) {
      // Label holds only a view, so the text needs an owner that outlives the Sample calls; here
      // it serves all of the module's operations.
      const std::string address = std::to_string(module.address);
      for (const auto& op : module.operations) {
        const std::string_view key = korvane::OperationOf(op.op).key;
        for (std::size_t st = 0; st < figures::StatusKinds; ++st) {
          if (!Shown(st, op.exchanges[st])) continue;
          out.Sample("korvane_exchanges_total",
                     {{"line", line.name}, {"module", address}, {"op", key}, {"status", figures::StatusKey(st)}},
                     Number(op.exchanges[st]));
        }
      }
    }
  }
  out.Family("korvane_exchange_duration_seconds", "histogram",
             "Time from a frame's first byte written to the end of its reply or of the wait for it.");
  for (const auto& line : s.lines) {
    for (const auto& module : line.modules) {
      const std::string address = std::to_string(module.address);
      for (const auto& op : module.operations) {
        const std::string_view key = korvane::OperationOf(op.op).key;
        // The snapshot counts each bucket by itself, while the format wants every le to include
        // all the smaller ones: buckets 3, 2, 0 are written as 3, 5, 5. The sum starts again for
        // each operation.
        std::uint64_t cumulative = 0;
        // The bounds belong to the line and the counts to the operation, paired by index:
        // op.buckets needs at least as many entries as line.bounds.
        for (std::size_t b = 0; b < line.bounds.size(); ++b) {
          cumulative += op.buckets[b];
          const std::string le = Number(line.bounds[b]);
          out.Sample("korvane_exchange_duration_seconds_bucket",
                     {{"line", line.name}, {"module", address}, {"op", key}, {"le", le}}, Number(cumulative));
        }
        // Taken from op.count and not from the running sum, so that exchanges slower than the last
        // bound are included. The format requires this bucket to equal the _count sample below.
        out.Sample("korvane_exchange_duration_seconds_bucket",
                   {{"line", line.name}, {"module", address}, {"op", key}, {"le", "+Inf"}}, Number(op.count));
        out.Sample("korvane_exchange_duration_seconds_sum", {{"line", line.name}, {"module", address}, {"op", key}},
                   Number(op.seconds));
        out.Sample("korvane_exchange_duration_seconds_count", {{"line", line.name}, {"module", address}, {"op", key}},
                   Number(op.count));
      }
    }
  }
}

void Modules(Exposition& out, const Snapshot& s) {
  out.Family("korvane_module_up", "gauge", "1 while the module answers and its line is open, else 0.");
  for (const auto& line : s.lines) {
    for (const auto& module : line.modules) {
      out.Sample("korvane_module_up", {{"line", line.name}, {"module", std::to_string(module.address)}},
                 module.up ? "1" : "0");
    }
  }
  out.Family("korvane_module_last_answer_timestamp_seconds", "gauge",
             "When the module last answered (a reading, an error reply or one that could not be read), in seconds "
             "since the Unix epoch; absent until it first does.");
  for (const auto& line : s.lines) {
    for (const auto& module : line.modules) {
      // Left out and not written as 0, which would read as an answer in 1970.
      if (!module.last_answer) continue;
      // Cut to whole milliseconds before the division, so the text has at most three decimals:
      // 1800000004500 ms gives 1800000004.5.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(module.last_answer->time_since_epoch());
      out.Sample("korvane_module_last_answer_timestamp_seconds",
                 {{"line", line.name}, {"module", std::to_string(module.address)}},
                 Number(static_cast<double>(ms.count()) / 1000.0));
    }
  }
}

void Outputs(Exposition& out, const Snapshot& s) {
  out.Family("korvane_output_requests_total", "counter",
             "Output requests by source (mqtt, modbus, web) and result: the status of the exchange that set it, or "
             "refused when it was not sent.");
  for (const auto& line : s.lines) {
    for (std::size_t source = 0; source < figures::SourceKinds; ++source) {
      for (std::size_t result = 0; result < figures::ResultKinds; ++result) {
        const std::uint64_t n = line.outputs[source][result];
        // Shown would not do here: it would also hide, while at 0, any result numbered from
        // StatusKinds on. Only this one slot waits for its first count.
        if (result == figures::StatusKinds - 1 && n == 0) continue;  // "unknown"
        out.Sample(
            "korvane_output_requests_total",
            {{"line", line.name}, {"source", figures::SourceKey(source)}, {"result", figures::ResultKey(result)}},
            Number(n));
      }
    }
  }
}

void Modbus(Exposition& out, const Snapshot& s) {
  // HELP and TYPE are written only if some line has a sample to put under them.
  bool any = false;
  for (const auto& line : s.lines) any = any || line.modbus;
  if (!any) return;
  out.Family("korvane_modbus_clients", "gauge", "Clients connected to the line's Modbus TCP server.");
  for (const auto& line : s.lines) {
    // The braces pick the integer Number; a narrower integer type would be ambiguous between the
    // two overloads.
    if (line.modbus)
      out.Sample("korvane_modbus_clients", {{"line", line.name}}, Number(std::uint64_t{line.modbus_clients}));
  }
  out.Family("korvane_modbus_requests_total", "counter",
             "Requests the line's Modbus TCP server answered, by function and exception (none: a normal reply).");
  for (const auto& line : s.lines) {
    if (!line.modbus) continue;
    for (std::size_t f = 0; f < figures::FunctionKinds; ++f) {
      for (std::size_t e = 0; e < figures::ExceptionKinds; ++e) {
        const std::uint64_t n = line.modbus_requests[f][e];
        // Unlike the exchanges, a pair of function and exception has no series until it is first
        // counted.
        if (n == 0) continue;
        out.Sample(
            "korvane_modbus_requests_total",
            {{"line", line.name}, {"function", figures::FunctionKey(f)}, {"exception", figures::ExceptionKey(e)}},
            Number(n));
      }
    }
  }
}

// Only with KeepChannels: each channel's latest good value.
void Channels(Exposition& out, const Snapshot& s) {
  bool any = false;
  for (const auto& line : s.lines) any = any || !line.channels.empty();
  if (!any) return;
  out.Family("korvane_channel_value", "gauge",
             "A channel's latest value: in its units (the unit label) where it is described, else the module's "
             "counts; absent while its latest reading is not ok.");
  for (const auto& line : s.lines) {
    for (const figures::Channel& c : line.channels) {
      // The series disappears instead of repeating an old value.
      if (!c.value) continue;
      const std::string address = std::to_string(c.address);
      // A negative number means the value has no channel: the label stays, with an empty value,
      // which Prometheus treats as a missing label.
      const std::string channel = c.channel < 0 ? std::string() : std::to_string(c.channel);
      out.Sample("korvane_channel_value",
                 {{"line", line.name},
                  {"module", address},
                  {"op", c.op},
                  {"channel", channel},
                  {"name", c.name},
                  {"unit", c.unit}},
                 Number(*c.value));
    }
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string RenderMetrics(const Snapshot& snapshot) {
  // A line a reload dropped is no series.
  Snapshot running = snapshot;
  // Dropped once, on a copy since the caller's snapshot is const, so no writer below has to check
  // running. The tests in Modbus and Channels for whether a family is needed then see running
  // lines only.
  std::erase_if(running.lines, [](const figures::Line& line) { return !line.running; });
  Exposition out;
  Gateway(out, running);
  Lines(out, running);
  Modules(out, running);
  Exchanges(out, running);
  Outputs(out, running);
  Modbus(out, running);
  Channels(out, running);
  return out.Take();
}

}  // namespace korvane::cli::serve
