// SPDX-License-Identifier: MIT
// Reference models the fuzz targets hold the core to. They are written the
// plain way (validate, then std::from_chars or snprintf), independently of the
// core's own loops, so that a slip in either shows as a mismatch.
#pragma once

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace korvane::fuzz {

inline bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// The number grammar of a reply field: text up to the first zero byte, leading
// blanks, an optional sign, decimal digits (must fit 32 bits signed) or, after
// "$", "x", "X", "0x" or "0X", at most eight significant hexadecimal digits
// taken as a two's-complement pattern that a "-" negates.
inline std::int32_t ReferenceParseInt(std::string_view text, std::int32_t fallback) {
  text = text.substr(0, text.find('\0'));
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool hex = false;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      hex = true;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return fallback;
  for (char c : text) {
    if (!(hex ? IsHexDigit(c) : IsDecimalDigit(c))) return fallback;
  }
  if (hex) {
    std::string_view significant = text.substr(std::min(text.find_first_not_of('0'), text.size()));
    if (significant.size() > 8) return fallback;
    std::uint32_t pattern = 0;
    if (!significant.empty()) std::from_chars(significant.data(), significant.data() + significant.size(), pattern, 16);
    if (negative) pattern = ~pattern + 1u;
    return static_cast<std::int32_t>(pattern);
  }
  std::int64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, 10);
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<std::int32_t>(value);
}

// printf's own rendering of one conversion with int arguments.
template <class... Args>
std::string Printf(const char* format, Args... args) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n < 0 ? 0 : static_cast<std::size_t>(n));
}

}  // namespace korvane::fuzz
