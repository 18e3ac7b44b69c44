// SPDX-License-Identifier: MIT
// The HTTP listener's requests, answers and route table, apart from the HTTP
// library that reads them off the sockets (web/server.h): what a handler sees
// and returns, the limits a request is held to, the table that maps a method
// and an exact path to its handler, and the check every write passes. Nothing
// here reads the file system: a path that is not in the table is 404.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::web {

// More open connections than this are closed as they come: the gateway's
// own memory and descriptors stay bounded whatever the clients do.
constexpr std::size_t MostConnections = 64;
// The request line and headers together; a browser's requests take well
// under 2 KiB.
constexpr std::size_t HeaderBytes = std::size_t{8} << 10;
// A request's body: the page's writes are a few dozen bytes of JSON.
constexpr std::size_t BodyBytes = std::size_t{4} << 10;
// A connection that sends nothing for this long is closed.
constexpr unsigned IdleSeconds = 10;

struct Request {
  std::string method;  // "GET", "POST"
  std::string path;    // percent-decoded (DecodePath), without the query
  std::string query;   // after the '?', as sent
  bool tls = false;    // came over HTTPS
  // The headers the routes use; empty when absent.
  std::string host;
  std::string origin;
  std::string authorization;
  std::string content_type;
  std::string last_event_id;
  bool has_origin = false;
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Beyond Content-Type and the ones every answer gets (SecurityHeaders).
  std::vector<std::pair<std::string, std::string>> headers;
};

// A listen address: "HOST:PORT" or "[V6]:PORT", PORT 0-65535 (0: any free
// one); nullopt and why not.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<ListenAddress> ParseListen(std::string_view text, std::string* why);

// The path of a request target ("/a%20b?x=1" gives "/a b"): percent escapes
// decoded, nothing else changed (no "." or ".." is resolved: the route table
// matches exactly). nullopt for a broken escape or one that decodes to a NUL
// or another control character.
std::optional<std::string> DecodePath(std::string_view target);

// An answer in plain words, ending in a new line.
Response Text(int status, std::string_view words);
// An answer of JSON text.
Response Json(int status, std::string body);

// What every answer carries: no sniffing of types, scripts, styles, images
// and connections from the page's own origin only, no framing, no referrer,
// nothing cached unless the route says otherwise.
const std::vector<std::pair<std::string, std::string>>& SecurityHeaders();

// One pushed event of a stream: an event name (one word) and its data.
struct Event {
  std::string name;
  std::string data;
};
// The event as a stream carries it: "event: NAME\ndata: LINE\n...\n\n"; a new
// line in the data starts another data line, a carriage return is dropped.
std::string FormatEvent(std::string_view name, std::string_view data);

// A row of the route table: a method and an exact path, and either a handler
// that answers or (a stream route) what a client that connects gets first,
// after which it gets every Server::Broadcast.
struct Route {
  std::string method;
  std::string path;
  std::function<Response(const Request&)> handler;
  std::function<Event(const Request&)> stream;
};
using Routes = std::vector<Route>;

// What a request comes to: the row that answers it, or the answer that
// refuses it (404 for a path not in the table, 405 with Allow for a method
// the path does not take). HEAD is taken as GET.
struct Resolved {
  const Route* route = nullptr;
  Response refusal;
};
Resolved Resolve(const Routes& routes, const Request& request);

// The whole request on a table: the stream routes' first event as a 200 of
// text/event-stream, the others their handler's answer.
Response Dispatch(const Routes& routes, const Request& request);

// The check of a write (a POST that changes an output): nullopt when it may
// go on, else the answer that refuses it. A request whose Origin is present
// and is not scheme://Host of the request is 403 (another site's page);
// without a configured token every write is 403; a missing or wrong
// "Authorization: Bearer TOKEN" is 401. The token is compared in constant
// time and never appears in an answer.
std::optional<Response> RefuseWrite(const Request& request, const std::optional<std::string>& token);

// True when `given` equals `secret`, in a time that depends only on the
// length of `given`.
bool SameSecret(std::string_view given, std::string_view secret) noexcept;

}  // namespace korvane::web
