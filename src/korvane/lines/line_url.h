// SPDX-License-Identifier: MIT
// The network line URLs: tcp://HOST:PORT (the raw bytes of the line over one
// TCP connection) and rfc2217://HOST:PORT (Telnet with the COM Port Control
// Option). HOST is a name, an IPv4 address or a bracketed IPv6 address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

struct LineUrl {
  enum class Scheme { Tcp, Rfc2217 };
  Scheme scheme = Scheme::Tcp;
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 0;

  bool operator==(const LineUrl&) const = default;
};

// One URL scheme as URLs spell it. Parsing needs only these names; the
// opener of each scheme's lines is OpenNetworkLine's (network_line.cpp), so
// that reading a URL or a listen address links no socket code.
struct LineScheme {
  std::string_view name;  // "tcp"
  LineUrl::Scheme scheme;
};
std::span<const LineScheme> LineSchemes() noexcept;

// True when `device` is meant as a URL ("scheme://..."), whether or not it is
// a good one; a device path never holds "://".
bool IsLineUrl(std::string_view device);

// `device` as messages and traces show it: a URL's user information (what
// stands before an '@' in its host part: a user name, a password), which no
// line takes and ParseLineUrl refuses, as "***"; anything else as it is.
inline std::string ShownDevice(std::string_view device) {
  const std::size_t mark = device.find("://");
  if (mark == std::string_view::npos) return std::string(device);
  const std::size_t host = mark + 3;
  const std::size_t end = device.find_first_of("/?#", host);
  const std::size_t at = device.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < host) return std::string(device);
  return std::string(device.substr(0, host)) + "***" + std::string(device.substr(at));
}

// The parts of a URL; nullopt when it is malformed, with the reason in words
// in `why` when given ("no port", "port out of range", "unknown scheme").
std::optional<LineUrl> ParseLineUrl(std::string_view text, std::string* why = nullptr);

// HOST:PORT for a server to listen on, as in a URL but port 0 allowed ("any
// free port"); the scheme is left Tcp.
std::optional<LineUrl> ParseListenAddress(std::string_view text, std::string* why = nullptr);

// HOST:PORT of a server to reach or to serve on, the port 1-65535, with the
// same reasons as ParseLineUrl; the scheme is left Tcp.
std::optional<LineUrl> ParseServerAddress(std::string_view text, std::string* why = nullptr);

// The URL text of `url`, which ParseLineUrl reads back to the same parts: a
// host with a ':' (IPv6) or a leading '[' in brackets. FormatHostPort is the
// part after "scheme://", as ParseListenAddress reads it.
std::string FormatLineUrl(const LineUrl& url);
std::string FormatHostPort(const LineUrl& url);

}  // namespace korvane
