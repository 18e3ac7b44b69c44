#include "common/report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "korvane/korvane.h"
#include "korvane/result.h"

namespace korvane::cli {

std::string_view StatusName(std::int32_t status) {
  switch (status) {
    case StatusOk: return "ok";
    case StatusBadReply: return "bad_reply";
    case StatusPortNotOpen: return "port_not_open";
    case StatusModuleError: return "module_error";
    case StatusNoReply: return "no_reply";
    case StatusOutOfMemory: return "out_of_memory";
    case StatusInvalidArgument: return "invalid_argument";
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
    case StatusInvalidArgument: return ExitUsage;
    default: return ExitBadReply;
  }
}

std::string FailureMessage(std::int32_t status, std::int32_t address, std::uint32_t timeout_ms,
                           const std::string& device) {
  const std::string module = "module " + std::to_string(address) + " on " + device;
  switch (status) {
    case StatusBadReply: return module + " sent a reply korvane could not read";
    case StatusModuleError: return module + " reported an error";
    case StatusNoReply: return module + " did not answer within " + std::to_string(timeout_ms) + " ms";
    case StatusOutOfMemory: return "out of memory while talking to " + module;
    case StatusPortNotOpen: return "the port is not open";
    case StatusInvalidArgument: return "module " + std::to_string(address) + ": a module would read that frame as another command; nothing was sent";
    default: return module + ": unexpected status " + std::to_string(status);
  }
}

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
  return Dump(std::strtod(FormatNumber(number).c_str(), nullptr));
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
