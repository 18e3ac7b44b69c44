// SPDX-License-Identifier: MIT
#include "common/report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/statuses.h"
#include "korvane/korvane.h"
#include "korvane/result.h"
#include "korvane/status.h"

namespace korvane::cli {

// Puts library status codes into names, exit codes and sentences, and encodes results as JSON
// text. The status functions look codes up through StatusOf and ToolStatusOf and keep no table
// here. JsonObject grows a single string: Key writes the separator and the name, then the calling
// method appends the value. The closing brace is added only to the copy that str() returns, so
// more members can follow a call to it.
std::string_view StatusName(std::int32_t status) { return StatusOf(status).key; }

int ExitCodeFor(std::int32_t status) { return ToolStatusOf(status).exit_code; }

std::string FailureMessage(std::int32_t status, std::int32_t address, std::uint32_t timeout_ms,
                           const std::string& device) {
  const std::pair<std::string_view, std::string> fields[] = {
      {"{module}", "module " + std::to_string(address) + " on " + device},
      {"{address}", std::to_string(address)},
      {"{timeout}", std::to_string(timeout_ms)},
      {"{status}", std::to_string(status)}};
  std::string message(ToolStatusOf(status).failure);
  for (const auto& [name, value] : fields) {
    // The search resumes behind the inserted text; a device name that contained {module} would
    // otherwise be expanded without end.
    for (std::size_t at = message.find(name); at != std::string::npos; at = message.find(name, at + value.size())) {
      message.replace(at, name.size(), value);
    }
  }
  return message;
}

// Nine significant digits are enough to tell any two float32 values apart; the longest result
// still fits the buffer.
std::string FormatNumber(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

namespace {

// Every value goes through the one JSON writer: strings UTF-8 clean (control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD).
std::string Dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string JsonString(std::string_view text) { return Dump(std::string(text)); }

std::string JsonNumber(double number) {
  if (!std::isfinite(number)) return "null";
  // Whole numbers as integers (512, not 512.0); others to float precision,
  // the precision the modules' readings have.
  if (number == std::trunc(number) && std::fabs(number) < 9.0e15) return Dump(static_cast<std::int64_t>(number));
  // Going through nine digits drops the noise of a widened float: 0.1 held as 0.10000000149011612
  // is written as 0.100000001.
  return Dump(std::strtod(FormatNumber(number).c_str(), nullptr));
}

// text_ starts as "{", so a length above 1 means a member is already there and a comma is due.
// Repeated keys are not detected.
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
  text_ += Dump(number);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, double number) {
  Key(key);
  text_ += JsonNumber(number);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
  Key(key);
  text_ += Dump(flag);
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::int32_t>& numbers) {
  Key(key);
  text_ += Dump(numbers);
  return *this;
}

// The text goes in unchecked, so it must be exactly one complete JSON value; an empty one would
// leave the key without a value.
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
