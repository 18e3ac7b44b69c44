// SPDX-License-Identifier: MIT
#include "web/http.h"

#include <algorithm>
#include <cctype>

namespace korvane::web {
namespace {

// ASCII case is folded in the default C locale. The sizes must be compared first, because this
// form of std::equal takes the length from `a` alone and would read past a shorter `b`. The casts
// are needed since tolower on a negative char is undefined.
bool SameWords(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An event name as a stream may carry it: letters, digits, '_' and '-' only.
std::string EventName(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') out += c;
  }
  // Unsuitable characters are dropped, not replaced, so "set done" becomes "setdone" and a line
  // break cannot start a field of its own. A name with nothing left falls back to "message", the
  // type event streams use by default.
  return out.empty() ? "message" : out;
}

}  // namespace

// On failure the result is empty and `*why` holds the sentence for the user, so `why` must not be
// null; on success it is left alone.
std::optional<ListenAddress> ParseListen(std::string_view text, std::string* why) {
  ListenAddress address;
  std::string_view port;
  auto fail = [&](const std::string& what) {
    *why = "'" + std::string(text) + "' is not HOST:PORT (" + what + "), e.g. \"127.0.0.1:8080\" or \"[::1]:8080\"";
    return std::nullopt;
  };
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    // For "[::1]:8080" the bracket closes at index 4 and the colon is at 5, so the host is "::1"
    // and the port text starts at 6. The size test comes before text[close + 1], which "[::1]"
    // alone would overrun.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail("an IPv6 address is [ADDRESS]:PORT");
    address.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon splits host from port, so an unbracketed "::1:8080" leaves "::1" as the host;
    // the colon still in it gives the hint about brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    address.host = std::string(text.substr(0, colon));
    if (address.host.find(':') != std::string::npos) return fail("an IPv6 address goes in brackets");
    port = text.substr(colon + 1);
  }
  if (address.host.empty()) return fail("no host");
  for (const char c : address.host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '%' || c == '_'))
      return fail("the host holds '" + std::string(1, c) + "'");
  }
  // At most five characters, all digits, means stoul below can neither throw nor overflow; only
  // 65536 to 99999 remain to be refused. Port 0 and leading zeros pass.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("the port is a number 0-65535");
  const unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return fail("the port is a number 0-65535");
  address.port = static_cast<std::uint16_t>(number);
  return address;
}

// The query is cut off before decoding, so an encoded %3F stays part of the path. Each escape is
// decoded once: "%2541" gives "%41", not "A". Empty means a malformed escape or a control
// character.
std::optional<std::string> DecodePath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (i + 2 >= path.size()) return std::nullopt;
      const int high = hex(path[i + 1]);
      const int low = hex(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    // Tested after decoding, so "%0A" is refused just like a raw line feed. Bytes from 0x80 up
    // pass, unchecked as UTF-8.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    out += c;
  }
  return out;
}

Response Text(int status, std::string_view words) {
  Response response;
  response.status = status;
  response.body = std::string(words) + "\n";
  return response;
}

Response Json(int status, std::string body) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = std::move(body);
  return response;
}

// Built on the first call and kept until the program ends, so callers may hold the reference.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy",
       "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  };
  return headers;
}

// Each line of `data` needs its own "data: " field, and the blank line at the end is what makes
// the client deliver the event: "a\nb" gives two fields. Empty data still gives one empty field.
// Carriage returns are dropped because the format counts them as line ends too.
std::string FormatEvent(std::string_view name, std::string_view data) {
  std::string out = "event: " + EventName(name) + "\n";
  std::size_t start = 0;
  while (true) {
    const std::size_t end = data.find('\n', start);
    std::string_view line = data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += "data: ";
    for (const char c : line) {
      if (c != '\r') out += c;
    }
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

// The route returned points into `routes`, which must outlive the result. HEAD is looked up as
// GET. Methods of routes with the right path are collected on the way, so an empty `allow` at the
// end means that the path is unknown (404); otherwise the answer is 405 with, say, "GET, POST".
Resolved Resolve(const Routes& routes, const Request& request) {
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  std::string allow;
  for (const Route& route : routes) {
    if (route.path != request.path) continue;
    if (route.method == method) return {&route, {}};
    allow += (allow.empty() ? "" : ", ") + route.method;
  }
  if (allow.empty()) return {nullptr, Text(404, "no such page")};
  Resolved refused{nullptr, Text(405, "this path takes " + allow)};
  refused.refusal.headers.emplace_back("Allow", allow);
  return refused;
}

Response Dispatch(const Routes& routes, const Request& request) {
  const Resolved resolved = Resolve(routes, request);
  if (resolved.route == nullptr) return resolved.refusal;
  // Here a stream route is asked for one event only, and the response is complete with it.
  if (resolved.route->stream) {
    const Event first = resolved.route->stream(request);
    Response response;
    response.content_type = "text/event-stream";
    response.body = FormatEvent(first.name, first.data);
    return response;
  }
  return resolved.route->handler(request);
}

bool SameSecret(std::string_view given, std::string_view secret) noexcept {
  // Every byte of `given` is looked at whatever matched before it, and the
  // secret is indexed within its bounds; an empty secret matches nothing.
  unsigned difference = given.size() != secret.size() || secret.empty() ? 1u : 0u;
  // The index wraps round the secret, so "abcabc" matches "abc" byte for byte; only the size
  // difference recorded above refuses it. Differences are OR-ed in, so a later match cannot clear
  // an earlier mismatch.
  for (std::size_t i = 0; i < given.size(); ++i) {
    const unsigned char expected = secret.empty() ? 0 : static_cast<unsigned char>(secret[i % secret.size()]);
    difference |= static_cast<unsigned char>(given[i]) ^ expected;
  }
  return difference == 0;
}

// An empty result lets the write go on. The origin is judged first, so a foreign page gets 403
// even with the right token; a request without an Origin goes straight to the token.
std::optional<Response> RefuseWrite(const Request& request, const std::optional<std::string>& token) {
  if (request.has_origin) {
    // A browser names the page a request comes from; only the gateway's own
    // page may write, whatever the credentials.
    const std::string own = std::string(request.tls ? "https://" : "http://") + request.host;
    if (request.host.empty() || !SameWords(request.origin, own))
      return Text(403, "refused: the request comes from another site's page (its Origin is not " + own + ")");
  }
  // 403 rather than 401, since no credentials could help while no token is set.
  if (!token) return Text(403, "writes are off: no token is configured");
  constexpr std::string_view Scheme = "Bearer ";
  const std::string_view given = request.authorization;
  Response unauthorised = Text(401, "a write needs the header Authorization: Bearer TOKEN with the gateway's token");
  unauthorised.headers.emplace_back("WWW-Authenticate", "Bearer");
  // The size test keeps the comparison to a full prefix; the scheme's case does not matter, so
  // "bearer" is accepted.
  if (given.size() < Scheme.size() || !SameWords(given.substr(0, Scheme.size()), Scheme)) return unauthorised;
  std::string_view presented = given.substr(Scheme.size());
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  if (!SameSecret(presented, *token)) return unauthorised;
  return std::nullopt;
}

}  // namespace korvane::web
