// SPDX-License-Identifier: MIT
#include "korvane/lines/line_url.h"

namespace korvane {

namespace {

// Turns text into a LineUrl and back without keeping state between calls. ParseLineUrl splits off
// the scheme, looks it up in the table and hands the rest to the host and port parser, which the
// two address parsers call directly, leaving the scheme at its default. The first check that fails
// ends the parse and puts its reason in `why`.
constexpr std::string_view SchemeMark = "://";

constexpr LineScheme Schemes[] = {
    {"tcp", LineUrl::Scheme::Tcp},
    {"rfc2217", LineUrl::Scheme::Rfc2217},
};

bool Reject(std::string* why, std::string reason) {
  if (why != nullptr) *why = std::move(reason);
  return false;
}

std::nullopt_t Fail(std::string* why, std::string reason) {
  Reject(why, std::move(reason));
  return std::nullopt;
}

// HOST:PORT of a URL into `url`; false with the reason when malformed.
bool ParseHostPort(std::string_view rest, bool any_port, LineUrl& url, std::string* why) {
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // tcp://host:port/
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Reject(why, "unclosed '[' in the host");
    // `close` counts from the '[': in "[::1]:502" it is 4, so the three characters from index 1
    // give "::1".
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (after.empty()) return Reject(why, "no port");
    if (after.front() != ':') return Reject(why, "text after the bracketed host");
    port = after.substr(1);
  } else {
    // Splitting at the last colon turns a bare "::1:502" into host "::1", which the colon check
    // below then refuses.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return Reject(why, "no port");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return Reject(why, "an IPv6 host needs brackets: [addr]:port");
  }
  if (host.empty()) return Reject(why, "empty host");
  if (host.find_first_of("/?#@ \t") != std::string_view::npos) return Reject(why, "bad character in the host");
  if (port.empty()) return Reject(why, "no port");

  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Reject(why, "port is not a number");
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so `number` never exceeds 655359 and a port of any length cannot
    // overflow it.
    if (number > 65535) return Reject(why, "port out of range (1-65535)");
  }
  if (number == 0 && !any_port) return Reject(why, "port out of range (1-65535)");
  // `url` is written only once every check has passed.
  url.host = std::string(host);
  url.port = static_cast<std::uint16_t>(number);
  return true;
}

}  // namespace

std::span<const LineScheme> LineSchemes() noexcept { return Schemes; }

bool IsLineUrl(std::string_view device) { return device.find(SchemeMark) != std::string_view::npos; }

std::optional<LineUrl> ParseLineUrl(std::string_view text, std::string* why) {
  const std::size_t mark = text.find(SchemeMark);
  if (mark == std::string_view::npos) return Fail(why, "not a URL (scheme://host:port)");
  LineUrl url;
  const std::string_view scheme = text.substr(0, mark);
  const LineScheme* row = nullptr;
  std::string known;  // "tcp or rfc2217"
  for (const LineScheme& candidate : LineSchemes()) {
    if (candidate.name == scheme) row = &candidate;
    known += (known.empty() ? "" : " or ") + std::string(candidate.name);
  }
  if (row == nullptr) return Fail(why, "unknown scheme \"" + std::string(scheme) + "\" (" + known + ")");
  url.scheme = row->scheme;

  const std::string_view rest = text.substr(mark + SchemeMark.size());
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
    return Fail(why, "a line URL takes no user name or password (nothing before an '@')");
  if (!ParseHostPort(rest, false, url, why)) return std::nullopt;
  return url;
}

std::optional<LineUrl> ParseServerAddress(std::string_view text, std::string* why) {
  // ParseHostPort drops one trailing '/', so it has to be refused before the call.
  if (text.ends_with('/')) return Fail(why, "text after the port");
  LineUrl url;
  if (!ParseHostPort(text, false, url, why)) return std::nullopt;
  return url;
}

std::optional<LineUrl> ParseListenAddress(std::string_view text, std::string* why) {
  LineUrl url;
  if (!ParseHostPort(text, true, url, why)) return std::nullopt;
  return url;
}

std::string FormatHostPort(const LineUrl& url) {
  // A host "[a" is written as "[[a]:5", because the parser strips one leading '['.
  const bool brackets = url.host.find(':') != std::string::npos || url.host.starts_with('[');
  return (brackets ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

std::string FormatLineUrl(const LineUrl& url) {
  std::string_view scheme;
  for (const LineScheme& row : Schemes) {
    if (row.scheme == url.scheme) scheme = row.name;
  }
  return std::string(scheme) + std::string(SchemeMark) + FormatHostPort(url);
}

}  // namespace korvane
