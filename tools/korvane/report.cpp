/*
 * Puts statuses and values into the words, exit codes and JSON that the commands print.
 * StatusName, ExitCodeFor and FailureMessage each map the same set of statuses, so a new status
 * needs a case in all three. JsonObject appends its members to one string in call order: each Add
 * writes the key through Key and then the value, and returns the object so that calls can be
 * chained.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

#include "korvane/korvane.h"

namespace korvane::cli {

std::string_view StatusName(std::int32_t status) {
  switch (status) {
    case StatusOk: return "ok";
    case StatusBadReply: return "bad_reply";
    case StatusPortNotOpen: return "port_not_open";
    case StatusModuleError: return "module_error";
    case StatusNoReply: return "no_reply";
    case StatusOutOfMemory: return "out_of_memory";
    default: return "unknown";
  }
}

int ExitCodeFor(std::int32_t status) {
  switch (status) {
    case StatusOk: return ExitOk;
    case StatusBadReply: return ExitBadReply;
    case StatusPortNotOpen: return ExitCannotOpen;
    case StatusModuleError: return ExitModuleError;
    case StatusNoReply: return ExitNoReply;
    case StatusOutOfMemory: return ExitOutOfMemory;
    default: return ExitBadReply;
  }
}

// For failures: StatusOk has no case and would come out as an unexpected status. timeout_ms
// matters just for StatusNoReply.
std::string FailureMessage(std::int32_t status, std::int32_t address, std::uint32_t timeout_ms) {
  const std::string module = "module " + std::to_string(address);
  switch (status) {
    case StatusBadReply: return module + " sent a reply korvane could not read";
    case StatusModuleError: return module + " reported an error";
    case StatusNoReply: return module + " did not answer within " + std::to_string(timeout_ms) + " ms";
    case StatusOutOfMemory: return "out of memory while talking to " + module;
    case StatusPortNotOpen: return "the port is not open";
    default: return module + ": unexpected status " + std::to_string(status);
  }
}

std::string FormatNumber(double value) {
  char text[32];
  // Nine significant digits tell any two floats apart: 0.1 held as a float prints as 0.100000001,
  // while 2.5 stays 2.5. The longest results, such as -1.23456789e-308, are well inside the
  // buffer.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Without the unsigned cast a byte from 0x80 up would be negative where char is signed, and
    // would pass the test for control characters and print as eight hex digits.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void JsonObject::Key(std::string_view key) {
  if (text_.size() > 1) text_ += ",";
  text_ += JsonString(key);
  text_ += ":";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  Key(key);
  text_ += JsonString(text);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, std::int64_t number) {
  Key(key);
  text_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, double number) {
  Key(key);
  // JSON has no spelling for infinity or NaN.
  text_ += std::isfinite(number) ? FormatNumber(number) : "null";
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
  Key(key);
  text_ += flag ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::int32_t>& numbers) {
  Key(key);
  text_ += "[";
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) text_ += ",";
    text_ += std::to_string(numbers[i]);
  }
  text_ += "]";
  return *this;
}

// The text goes in unquoted and unchecked, so it has to be one complete JSON value.
JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  Key(key);
  text_ += json;
  return *this;
}

JsonObject& JsonObject::AddStatus(std::int32_t status) {
  Add("status", status);
  return Add("status_name", StatusName(status));
}

}  // namespace korvane::cli
