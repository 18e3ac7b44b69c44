// SPDX-License-Identifier: MIT
// What the tool says about a result: status names, exit codes, messages in
// words, and the JSON object writer of --json output and the gateway
// (nlohmann-json underneath; callers see only text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

// Exit statuses. A failed channel operation exits with the negated library
// status code (1 bad reply ... 5 out of memory).
inline constexpr int ExitOk = 0;
inline constexpr int ExitBadReply = 1;
inline constexpr int ExitCannotOpen = 2;
inline constexpr int ExitModuleError = 3;
inline constexpr int ExitNoReply = 4;
inline constexpr int ExitOutOfMemory = 5;
inline constexpr int ExitUsage = 64;
// The output (stdout, a CSV file) could not be written: a closed pipe, a full disk.
inline constexpr int ExitCannotWrite = 73;
// Stopped with Ctrl-C (or SIGTERM), as a shell reports a command that SIGINT ended.
inline constexpr int ExitInterrupted = 130;
// serve: a thread could not be started (EX_OSERR).
inline constexpr int ExitOsError = 71;
// serve: the configuration file is wrong (EX_CONFIG).
inline constexpr int ExitConfig = 78;

// "ok", "bad_reply", "port_not_open", "module_error", "no_reply", "out_of_memory";
// "unknown" for anything else.
std::string_view StatusName(std::int32_t status);

// The exit status for a library status code.
int ExitCodeFor(std::int32_t status);

// What went wrong talking to `address` on `device`, in words, for a failed
// status other than StatusPortNotOpen (which is reported with the device and
// its reason).
std::string FailureMessage(std::int32_t status, std::int32_t address, std::uint32_t timeout_ms,
                           const std::string& device);

// A number as JSON and human text write it: 512 rather than 512.000000.
std::string FormatNumber(double value);

// Builds one JSON object, keys in the order added.
class JsonObject {
 public:
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) { return Add(key, std::string_view(text)); }
  JsonObject& Add(std::string_view key, std::int64_t number);
  JsonObject& Add(std::string_view key, std::int32_t number) { return Add(key, static_cast<std::int64_t>(number)); }
  JsonObject& Add(std::string_view key, double number);
  JsonObject& Add(std::string_view key, bool flag);
  JsonObject& Add(std::string_view key, const std::vector<std::int32_t>& numbers);
  JsonObject& AddRaw(std::string_view key, std::string_view json);  // an already encoded value
  // Adds "status" and "status_name".
  JsonObject& AddStatus(std::int32_t status);

  std::string str() const { return text_ + "}"; }

 private:
  void Key(std::string_view key);
  std::string text_ = "{";
};

// `text` as a JSON string literal, quotes included: UTF-8 kept, control
// characters escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string JsonString(std::string_view text);
// A number as JSON: whole numbers without a fraction, NaN and infinities null.
std::string JsonNumber(double number);

}  // namespace korvane::cli
