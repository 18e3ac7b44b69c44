// SPDX-License-Identifier: MIT
// The HTTP listener (tools/korvane/web) in-process: the route table and the
// write check as tables, then a real server on a loopback port with a small
// route table of its own, against raw clients that break its bounds
// (headers, bodies, connections, silence, a stream client that never reads),
// over HTTP and HTTPS, and its stop with all of that open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "web/http.h"
#include "web/server.h"

namespace korvane::web {
namespace {

using namespace std::chrono_literals;
using korvane::testing::ConnectLoopback;
using korvane::testing::Exchange;
using korvane::testing::HttpRequest;
using korvane::testing::ReadUntil;
using korvane::testing::SendWithin;

// The host is fixed because the write check compares an Origin with it; the cases further down use
// this host and port. Fields not set here keep their defaults.
Request Make(std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.host = "127.0.0.1:8080";
  return request;
}

// A route has either a handler or, in the last place, a function that gives the first event of a
// stream. "/api/state" stands here twice with different methods, so that a refusal has more than
// one method to list.
Routes Table() {
  Routes routes;
  routes.push_back({"GET", "/", [](const Request&) { return Text(200, "page"); }, {}});
  routes.push_back({"GET", "/api/state", [](const Request&) { return Json(200, "{}"); }, {}});
  routes.push_back({"POST", "/api/state", [](const Request& r) { return Text(200, r.body); }, {}});
  routes.push_back({"GET", "/api/events", {}, [](const Request&) { return Event{"state", "{\"a\":1}"}; }});
  return routes;
}

// Paths are matched byte for byte. An unknown path gives 404 whatever the method, and a known path
// with a method it lacks gives 405. HEAD needs no route of its own: the GET route answers it.
TEST(WebRoutes, ExactPathsOnlyAndTheMethodsTheyTake) {
  const Routes routes = Table();
  struct Case {
    const char* method;
    std::string path;
    int status;
  } cases[] = {
      {"GET", "/", 200},
      {"HEAD", "/", 200},
      {"GET", "/api/state", 200},
      {"POST", "/api/state", 200},
      {"DELETE", "/api/state", 405},
      {"POST", "/", 405},
      {"GET", "/api/state/", 404},
      {"GET", "/API/STATE", 404},
      {"GET", "/../etc/passwd", 404},
      {"GET", "/api/../etc/passwd", 404},
      {"GET", "/api/./state", 404},
      {"GET", "//api/state", 404},
      {"GET", "/index.html", 404},
      {"GET", "", 404},
      {"GET", std::string("/\0etc", 5), 404},
  };
  // The path with a NUL in it is built with its length of 5, since a plain literal would end at
  // "/" and be found.
  for (const Case& c : cases) {
    const Response answer = Dispatch(routes, Make(c.method, c.path));
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
  }
  const Response refused = Dispatch(routes, Make("PUT", "/api/state"));
  // The Allow header joins the methods of that path in the table's order and is the only extra
  // header.
  ASSERT_EQ(refused.headers.size(), 1u);
  EXPECT_EQ(refused.headers[0].first, "Allow");
  EXPECT_EQ(refused.headers[0].second, "GET, POST");
  // Without a connection to keep open, a stream route shows its first event as the body, already
  // in the form that goes over the wire.
  const Response stream = Dispatch(routes, Make("GET", "/api/events"));
  EXPECT_EQ(stream.content_type, "text/event-stream");
  EXPECT_EQ(stream.body, "event: state\ndata: {\"a\":1}\n\n");
}

TEST(WebEvents, DataLinesNamesAndCarriageReturns) {
  struct Case {
    const char* name;
    const char* data;
    const char* want;
  } cases[] = {
      {"reading", "{}", "event: reading\ndata: {}\n\n"},
      {"a", "one\ntwo", "event: a\ndata: one\ndata: two\n\n"},
      {"a", "x\r\ny\r", "event: a\ndata: x\ndata: y\n\n"},
      {"a", "", "event: a\ndata: \n\n"},
      // A name cannot end the event or start a field of its own.
      {"bad\ndata: forged", "1", "event: baddataforged\ndata: 1\n\n"},
      {"", "1", "event: message\ndata: 1\n\n"},
  };
  // Each line of the data gets its own "data: " and a blank line ends the event, so "one\ntwo"
  // becomes two fields of one event. Carriage returns are dropped, and empty data still gives one
  // field. In names the line break, the colon and the space fall out, and an empty name becomes
  // "message".
  for (const Case& c : cases) EXPECT_EQ(FormatEvent(c.name, c.data), c.want) << c.name;
}

TEST(WebWrites, SecretsCompareWholly) {
  EXPECT_TRUE(SameSecret("s3cret", "s3cret"));
  // The wrong ones differ in length, in case or in one character, or contain the secret whole, so
  // neither a common beginning nor a repetition may count as equal.
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3cret", "s3crex", "s3crets3cret", "x"})
    EXPECT_FALSE(SameSecret(wrong, "s3cret")) << wrong;
  EXPECT_FALSE(SameSecret("", ""));  // no token configured is not an empty one
}

TEST(WebWrites, OriginThenTokenThenBearer) {
  struct Case {
    std::optional<std::string> token;
    const char* authorization;
    std::optional<std::string> origin;
    bool tls;
    int status;  // 0: allowed
  } cases[] = {
      {"s3cret", "Bearer s3cret", std::nullopt, false, 0},
      {"s3cret", "bearer s3cret", std::nullopt, false, 0},
      {"s3cret", "Bearer s3cret", "http://127.0.0.1:8080", false, 0},
      {"s3cret", "Bearer s3cret", "HTTP://127.0.0.1:8080", false, 0},
      {"s3cret", "Bearer s3cret", "https://127.0.0.1:8080", true, 0},
      {"s3cret", "", std::nullopt, false, 401},
      {"s3cret", "Bearer", std::nullopt, false, 401},
      {"s3cret", "Bearer ", std::nullopt, false, 401},
      {"s3cret", "Bearer wrong", std::nullopt, false, 401},
      {"s3cret", "Basic czNjcmV0", std::nullopt, false, 401},
      {"s3cret", "s3cret", std::nullopt, false, 401},
      {"s3cret", "Bearer s3cret", "http://evil.example", false, 403},
      {"s3cret", "Bearer s3cret", "null", false, 403},
      {"s3cret", "Bearer s3cret", "", false, 403},
      {"s3cret", "Bearer s3cret", "http://127.0.0.1:8080", true, 403},    // the page is https
      {"s3cret", "Bearer s3cret", "https://127.0.0.1:8080", false, 403},  // the page is http
      {"s3cret", "Bearer s3cret", "http://127.0.0.1:8081", false, 403},
      {std::nullopt, "Bearer s3cret", std::nullopt, false, 403},
      {std::nullopt, "", std::nullopt, false, 403},
  };
  for (const Case& c : cases) {
    Request request = Make("POST", "/api/set");
    request.authorization = c.authorization;
    request.tls = c.tls;
    // Presence is kept apart from the value: a request without an Origin passes that check, while
    // one with an empty Origin is refused with 403.
    request.has_origin = c.origin.has_value();
    request.origin = c.origin.value_or("");
    const auto refused = RefuseWrite(request, c.token);
    const std::string what = std::string(c.authorization) + " / " + c.origin.value_or("(no origin)");
    // No refusal is written as 0, so allowed and refused cases fit into one comparison.
    EXPECT_EQ(refused ? refused->status : 0, c.status) << what;
    if (refused) {
      EXPECT_EQ(refused->body.find("s3cret"), std::string::npos) << "the token in an answer: " << what;
    }
  }
  // The text is compared in full here, with the line break that ends it.
  const auto off = RefuseWrite(Make("POST", "/api/set"), std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->body, "writes are off: no token is configured\n");
}

TEST(WebRoutes, PathsAreDecodedOnlyOnce) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"/api/state?x=1", "/api/state"},
      {"/a%20b", "/a b"},
      {"/%2e%2e/etc", "/../etc"},
      {"/%252e", "/%2e"},
      {"/%2F", "//"},
      {"/x%00", nullptr},
      {"/x%0a", nullptr},
      {"/x%", nullptr},
      {"/x%4", nullptr},
      {"/x%zz", nullptr},
      {"", ""},
      {"?only", ""},
  };
  // "%252e" becomes "%2e" and stops there; a second pass would make a dot of it. The query is cut
  // off at "?". A control character such as NUL or a line break, or an escape without two hex
  // digits, refuses the whole target.
  for (const Case& c : cases) {
    const auto path = DecodePath(c.target);
    // A null `path` stands for a refusal and is not the same as "", which is what a target of
    // nothing but a query decodes to.
    if (c.path == nullptr) {
      EXPECT_FALSE(path) << c.target;
    } else {
      ASSERT_TRUE(path) << c.target;
      EXPECT_EQ(*path, c.path) << c.target;
    }
  }
}

TEST(WebListen, AddressesAsWritten) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:8080", "::1", 8080},
      {"localhost:80", "localhost", 80},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"::1:8080", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {":8080", nullptr, 0},
      {"[::1]8080", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:80x", nullptr, 0},
      {"a b:80", nullptr, 0},
      {"[::1]:", nullptr, 0},
  };
  // An IPv6 host must stand in brackets, otherwise "::1:8080" could be split in more than one way.
  // Port 0 is accepted and leaves the choice to the system; 65536 is one more than a port can be.
  for (const Case& c : cases) {
    std::string why;
    const auto address = ParseListen(c.text, &why);
    if (c.host == nullptr) {
      EXPECT_FALSE(address) << c.text;
      // The reason quotes the address as it was written, so that it can be found in the
      // configuration.
      EXPECT_NE(why.find(c.text), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(address) << c.text << ": " << why;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// A real listener on 127.0.0.1, with a route table that counts what its
// handlers were given and a stream route.
class WebServer : public ::testing::Test {
 protected:
  void SetUp() override { Begin({}); }
  // The server must stop here, before the members go: they are destroyed in reverse order, `log_`
  // and its mutex first, while the handlers and the log callback still refer to them.
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Can be called again within a test, after a `Stop()`, to start a server with other options. It
  // then replaces `server_` and `port_`, so connections must be made with the new port.
  void Begin(Options options) {
    if (options.listen.empty()) options.listen = "127.0.0.1:0";
    Routes routes;
    routes.push_back({"GET", "/hello", [](const Request& r) { return Text(200, "hello " + r.query); }, {}});
    routes.push_back({"POST",
                      "/write",
                      [this](const Request& r) {
      // The check returns before the count, so `writes_` counts only requests that were let
      // through.
      if (auto refused = RefuseWrite(r, std::string("s3cret"))) return *refused;
      ++writes_;
      return Text(200, "took " + std::to_string(r.body.size()));
                      },
                      {}});
    routes.push_back({"GET", "/events", {}, [](const Request&) { return Event{"state", "whole"}; }});
    // The log lines can come from the server's own thread, hence the lock here and in `Log()`.
    server_ = std::make_unique<Server>(options, std::move(routes), [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(log_mutex_);
      log_ += line + "\n";
    });
    std::string why;
    // ASSERT returns from `Begin` only, not from the test that called it.
    ASSERT_TRUE(server_->Start(&why)) << why;
    // The port asked for was 0, so the real one is known only after the start.
    port_ = server_->port();
  }

  std::string Log() {
    // A copy is returned, so the caller can search it without holding the lock.
    std::lock_guard<std::mutex> lock(log_mutex_);
    return log_;
  }

  // A stream client: connected, request sent, its first event read.
  int OpenStream(int receive_buffer = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer is set before connecting, because the window a TCP connection can offer is
    // settled from it at the handshake.
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(SendWithin(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000));
    // Waiting for the first event means the server has the stream on its books when this returns,
    // so a test can count clients or broadcast at once. The caller closes the descriptor.
    const std::string first =
        ReadUntil(fd, 5000, [](const std::string& t) { return t.find("data: whole\n\n") != std::string::npos; });
    EXPECT_NE(first.find("text/event-stream"), std::string::npos) << first;
    return fd;
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  // Atomic because a handler raises it while the test reads it.
  std::atomic<int> writes_{0};
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(WebServer, AnswersWithItsHeadersAndRefusesWhatIsNotInTheTable) {
  const auto hello = Exchange(port_, HttpRequest("GET", "/hello?a=1&b=%41"));
  EXPECT_EQ(hello.status, 200);
  // The query reaches the handler undecoded, "%41" included, and `Text` ends the body with a line
  // break.
  EXPECT_EQ(hello.body, "hello a=1&b=%41\n");
  EXPECT_EQ(hello.Header("x-content-type-options"), "nosniff");
  EXPECT_NE(hello.Header("content-security-policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(hello.Header("referrer-policy"), "no-referrer");
  EXPECT_EQ(hello.Header("cache-control"), "no-store");
  EXPECT_TRUE(hello.Header("set-cookie").empty());
  // Traversal, raw and escaped: the table has no such path, and no file is read.
  for (const char* path : {"/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E%2Fetc%2Fpasswd", "/hello/../hello",
                           "/hello%00", "/..%5c..%5cetc/passwd", "/etc/passwd"}) {
    const auto answer = Exchange(port_, HttpRequest("GET", path));
    // Both are refusals: 400 for a path that cannot be decoded, such as the one with "%00", and
    // 404 for one that decodes but is not in the table.
    EXPECT_TRUE(answer.status == 404 || answer.status == 400) << path << ": " << answer.raw;
    // "root:" begins a line of a passwd file, so finding it would mean that a file had been read.
    EXPECT_EQ(answer.body.find("root:"), std::string::npos) << path;
  }
  EXPECT_EQ(Exchange(port_, HttpRequest("DELETE", "/hello")).status, 405);
}

TEST_F(WebServer, HeadersAndBodiesWithinTheirBounds) {
  // Just inside the header bound: answered.
  const std::string near(HeaderBytes - 200, 'a');
  EXPECT_EQ(Exchange(port_, HttpRequest("GET", "/hello", {"X-Filler: " + near})).status, 200);
  // Beyond it: 431, from the listener's count or the library's memory bound;
  // a megabyte of header is refused (or the connection closed) without being held.
  for (const std::size_t size : {HeaderBytes + 100, std::size_t{20000}, std::size_t{1} << 20}) {
    // Done by hand instead of with `Exchange`, because the test has to know whether the server
    // closed the connection.
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    // The result is not checked: the server may refuse and close while the megabyte is still being
    // sent, and the send then fails.
    SendWithin(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(size, 'a') + "\r\n\r\n", 5000);
    bool closed = false;
    const std::string raw = ReadUntil(fd, 5000, korvane::testing::WholeAnswer, &closed);
    close(fd);
    const auto answer = korvane::testing::ParseAnswer(raw);
    // Status 0 means that no answer could be read. That is accepted only together with a close, so
    // a server that just keeps silent fails.
    EXPECT_TRUE(answer.status == 431 || (answer.status == 0 && closed)) << size << ": " << raw.substr(0, 200);
  }
  const std::string token = "Authorization: Bearer s3cret";
  // Exactly `BodyBytes` is still taken and one byte more is not, which pins the bound from both
  // sides.
  const auto taken = Exchange(port_, HttpRequest("POST", "/write", {token}, std::string(BodyBytes, 'b')));
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.body, "took " + std::to_string(BodyBytes) + "\n");
  EXPECT_EQ(Exchange(port_, HttpRequest("POST", "/write", {token}, std::string(BodyBytes + 1, 'b'))).status, 413);
  // A chunked body has no length to refuse it by: it is refused as it grows.
  std::string chunked = "POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // A chunk's size is written in hex: 400 is 1024 bytes, so ten of them make 10240. The chunk of
  // size 0 ends the body.
  for (int i = 0; i < 10; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(Exchange(port_, chunked).status, 413);
  // A length that does not fit any counter.
  EXPECT_EQ(Exchange(port_, "POST /write HTTP/1.1\r\nHost: 127.0.0.1\r\n" + token +
                                "\r\nContent-Length: 99999999999999999999\r\n\r\n")
                    .status == 200,
            false);
  // Of all the bodies sent, only the one of exactly `BodyBytes` may have reached the counter.
  EXPECT_EQ(writes_.load(), 1);
}

TEST_F(WebServer, WritesNeedTheTokenAndTheirOwnOrigin) {
  EXPECT_EQ(Exchange(port_, HttpRequest("POST", "/write", {}, "{}")).status, 401);
  // The token differs in the case of its last letter only, and the answer must name the scheme it
  // expects.
  const auto wrong = Exchange(port_, HttpRequest("POST", "/write", {"Authorization: Bearer s3creT"}, "{}"));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Header("www-authenticate"), "Bearer");
  // The token is right here, so the 403 is due to the foreign origin alone.
  EXPECT_EQ(Exchange(port_, HttpRequest("POST", "/write",
                                        {"Authorization: Bearer s3cret", "Origin: http://evil.example"}, "{}"))
                .status,
            403);
  EXPECT_EQ(writes_.load(), 0);
  EXPECT_EQ(
      Exchange(port_, HttpRequest("POST", "/write", {"Authorization: Bearer s3cret", "Origin: http://127.0.0.1"}, "{}"))
          .status,
      200);
  EXPECT_EQ(writes_.load(), 1);
  // Neither the accepted nor the refused writes may leave the token in the log.
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
}

// Fills the listener to its limit with idle connections, checks that further ones are shut without
// an answer, and then that closing the others makes room again.
TEST_F(WebServer, TheConnectionBeyondTheLimitIsClosedAtOnce) {
  std::vector<int> open;
  for (std::size_t i = 0; i < MostConnections; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  // The listener has taken them all once a request on one of them is answered.
  ASSERT_TRUE(SendWithin(open.back(), "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000));
  EXPECT_NE(ReadUntil(open.back(), 5000, korvane::testing::WholeAnswer).find("200 OK"), std::string::npos);
  for (int extra = 0; extra < 3; ++extra) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    bool closed = false;
    SendWithin(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1000);
    // The condition never holds, so this reads until the server closes or 5 s are over, and
    // `closed` tells which it was.
    const std::string got = ReadUntil(
        fd, 5000, [](const std::string&) { return false; }, &closed);
    EXPECT_TRUE(closed) << "connection " << MostConnections + 1 + extra << " stayed open";
    EXPECT_EQ(got.find("200 OK"), std::string::npos);
    close(fd);
  }
  const std::string log = Log();
  // The 64 is written out, so this text has to change along with `MostConnections`.
  EXPECT_NE(log.find("64 connections are open"), std::string::npos) << log;
  // Said once however many came: the log line is rate-limited.
  EXPECT_EQ(log.find("connections are open"), log.rfind("connections are open")) << log;
  for (const int fd : open) close(fd);
  // Room again once they are gone.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  // The server notices the closed connections only after a while, so the request is repeated until
  // it gets through or the deadline passes.
  while ((status = Exchange(port_, HttpRequest("GET", "/hello")).status) != 200 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status, 200);
}

TEST_F(WebServer, ASilentClientIsClosedAndAStreamIsKeptWithHeartbeats) {
  const int silent = ConnectLoopback(port_);
  const int slow = ConnectLoopback(port_);  // headers, a byte a second (sends, so it is not silent)
  const int stream = OpenStream();
  const auto start = std::chrono::steady_clock::now();
  bool silent_closed = false;
  std::string heard;
  // Two bytes a second: it takes longer than the idle bound to say it all.
  const std::string request = "GET /hello HTTP/1.0\r\n\r\n";
  // The request has 23 bytes, so at two bytes a round it takes twelve rounds of about a second.
  std::size_t sent = 0;
  // Runs six seconds past the idle bound, which leaves time for the server to notice the silent
  // client and for heartbeats to arrive on the stream.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(IdleSeconds + 6)) {
    if (sent < request.size()) {
      SendWithin(slow, request.substr(sent, 2), 1000);
      sent += 2;
    }
    if (!silent_closed) {
      bool closed = false;
      // This read also sets the pace: it waits up to a second for the close. Once the connection
      // is gone, the sleep below takes over, so that the slow client keeps its rate.
      ReadUntil(
          silent, 1000, [](const std::string&) { return false; }, &closed);
      if (closed) {
        silent_closed = true;
        // Closing far too early would be wrong as well; two seconds are allowed for coarse timing.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(IdleSeconds - 2));
      }
    } else {
      std::this_thread::sleep_for(1s);
    }
    // A short look in each round collects the heartbeats that have come in without slowing the
    // loop.
    heard += ReadUntil(stream, 10, [](const std::string&) { return false; });
  }
  EXPECT_TRUE(silent_closed) << "a silent connection was still open after " << IdleSeconds + 6 << " s";
  EXPECT_NE(heard.find(": keep-alive\n\n"), std::string::npos) << heard;
  // The stream outlived the idle bound and still carries what is broadcast.
  server_->Broadcast("reading", "42");
  const std::string more =
      ReadUntil(stream, 5000, [](const std::string& t) { return t.find("data: 42\n") != std::string::npos; });
  EXPECT_NE(more.find("event: reading\ndata: 42\n\n"), std::string::npos) << more;
  // The slow client's request came whole in the end and was answered.
  EXPECT_NE(ReadUntil(slow, 5000, korvane::testing::WholeAnswer).find("200 OK"), std::string::npos);
  close(silent);
  close(slow);
  close(stream);
}

TEST_F(WebServer, HeadersThatTrickleInAreCutOffButStreamsAndAnsweredClientsStay) {
  // The fixture has already started a server with the default bounds; it is stopped and replaced
  // by one that gives a request 3 s to arrive whole.
  server_->Stop();
  Options options{"127.0.0.1:0", "", ""};
  options.request_within = 3s;
  Begin(options);
  const int trickle = ConnectLoopback(port_);
  const int stream = OpenStream();
  const int keep_alive = ConnectLoopback(port_);
  // The last header is left without its line end, so every byte sent later makes it longer and the
  // request never ends.
  ASSERT_TRUE(SendWithin(trickle, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 1000));
  const auto start = std::chrono::steady_clock::now();
  bool trickle_closed = false;
  int answered = 0;
  // 8 s is well past the 3 s bound, so the keep-alive connection and the stream live through it
  // more than twice.
  while (std::chrono::steady_clock::now() - start < 8s) {
    // Half a second apart: each byte well inside the idle bound, the request never whole.
    if (!trickle_closed) {
      SendWithin(trickle, "s", 500);
      // Waits up to half a second for the close, which also spaces out the bytes.
      ReadUntil(
          trickle, 500, [](const std::string&) { return false; }, &trickle_closed);
    } else {
      std::this_thread::sleep_for(500ms);
    }
    // Whole requests one after another on one connection: each answer starts its time again.
    SendWithin(keep_alive, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1000);
    // Adds 1 for each whole answer. At roughly half a second a round, 8 s give about sixteen, so
    // asking for more than 10 leaves a margin for slow machines.
    answered += ReadUntil(keep_alive, 2000, korvane::testing::WholeAnswer).find("200 OK") != std::string::npos;
  }
  EXPECT_TRUE(trickle_closed) << "headers a byte at a time kept their connection past the bound";
  EXPECT_GT(answered, 10) << "the keep-alive connection was cut";
  EXPECT_NE(Log().find("sent no whole request within 3 s"), std::string::npos) << Log();
  // The stream sent its request long ago and has nothing more to say, so its time must not be
  // counted as that of a request still arriving.
  server_->Broadcast("reading", "still");
  const std::string got =
      ReadUntil(stream, 5000, [](const std::string& t) { return t.find("data: still\n") != std::string::npos; });
  EXPECT_NE(got.find("data: still\n"), std::string::npos) << "the stream was cut";
  close(trickle);
  close(stream);
  close(keep_alive);
}

TEST_F(WebServer, AStreamClientThatNeverReadsIsDropped) {
  const int reader = OpenStream();
  const int stuck = OpenStream(4096);  // a small window, never read again
  // Both are counted already, since `OpenStream` returns only after the first event.
  EXPECT_EQ(server_->StreamClients(), 2u);
  // The reader reads all the time, on its own thread, until it has seen the last event.
  std::string got;
  // The thread alone writes `got`; the test looks at it only after the join, so no lock is needed.
  std::thread reading([&] {
    got = ReadUntil(reader, 60000, [](const std::string& t) { return t.find("data: last\n") != std::string::npos; });
  });
  const std::string data(4000, 'x');
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int sent = 0;
  // What the stuck client does not read fills the socket buffers first and then its queue in the
  // server. The number of events this takes depends on the system, so the loop goes by the client
  // count, with a deadline.
  while (server_->StreamClients() == 2 && std::chrono::steady_clock::now() < deadline) {
    server_->Broadcast("reading", data);
    ++sent;
    // The pause gives the reading client time to keep up, so that its own queue does not fill as
    // well.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(server_->StreamClients(), 1u) << "after " << sent << " events";
  std::cout << "a stream client that does not read is dropped after " << sent << " events of " << data.size()
            << " bytes (its queue: " << StreamQueueEvents << " events, " << StreamQueueBytes << " bytes)\n";
  EXPECT_NE(Log().find("dropped 1 event stream client"), std::string::npos) << Log();
  // The one dropped is the one that does not read: the reader still gets what follows.
  server_->Broadcast("reading", "last");
  reading.join();
  EXPECT_NE(got.find("data: last\n"), std::string::npos);
  close(reader);
  close(stuck);
}

// Covers each state a connection can be stopped in: five streams, one with a small window, one
// that has sent nothing and one with half a request line, eight in all.
TEST_F(WebServer, StopsWithinASecondWithEverythingOpen) {
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(OpenStream());
  fds.push_back(OpenStream(4096));
  fds.push_back(ConnectLoopback(port_));
  const int slow = ConnectLoopback(port_);
  SendWithin(slow, "GET /hel", 1000);
  fds.push_back(slow);
  // Gives the server time to take up the last connections before the clock starts.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  std::cout << "stopped in " << std::chrono::duration<double, std::milli>(took).count() << " ms with " << fds.size()
            << " connections open\n";
  for (const int fd : fds) close(fd);
  // A negative descriptor means that the connection was refused, so the listening socket is closed
  // as well.
  EXPECT_LT(ConnectLoopback(port_), 0) << "still listening after the stop";
}

// Connects to `host` (numeric, v4 or v6) at `port`; true when it could.
bool Reaches(const char* host, std::uint16_t port) {
  // Large enough for either family. It starts as zeros, so the fields not set below are zero too.
  sockaddr_storage to{};
  socklen_t size = 0;
  // A numeric IPv6 address has a colon and an IPv4 address has none, so this is enough to choose
  // the family.
  if (std::string_view(host).find(':') != std::string_view::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(to);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, host, &in6.sin6_addr);
    size = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(to);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, host, &in.sin_addr);
    size = sizeof in;
  }
  const int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // `connect` is tried only on a valid descriptor, and `size` must be that of the family filled in
  // above.
  const bool reached = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), size) == 0;
  if (fd >= 0) close(fd);
  return reached;
}

TEST_F(WebServer, ListensOnExactlyTheAddressWritten) {
  // 127.0.0.2 is this machine too: a wildcard would answer there.
  EXPECT_TRUE(Reaches("127.0.0.1", port_));
  EXPECT_FALSE(Reaches("127.0.0.2", port_));
  // An empty route table is enough, as only the connection is tried and no request is sent.
  Server v6({"[::1]:0", "", ""}, {}, [](const std::string&) {});
  std::string why;
  // A machine without IPv6 cannot bind "::1"; that is no failure of the server, so the test is
  // skipped.
  if (!v6.Start(&why)) GTEST_SKIP() << "no IPv6 loopback here: " << why;
  EXPECT_TRUE(Reaches("::1", v6.port()));
  EXPECT_FALSE(Reaches("127.0.0.1", v6.port()));
}

TEST_F(WebServer, APortInUseIsAReasonNotAServer) {
  // The fixture's server still holds this port. The start must fail with a reason that names the
  // address and the cause, not throw or pick another port.
  Server second({"127.0.0.1:" + std::to_string(port_), "", ""}, {}, [](const std::string&) {});
  std::string why;
  EXPECT_FALSE(second.Start(&why));
  EXPECT_NE(why.find("cannot listen for HTTP on 127.0.0.1:" + std::to_string(port_)), std::string::npos) << why;
  EXPECT_NE(why.find("in use"), std::string::npos) << why;
}

// HTTPS with a certificate made here; the client is curl, which checks it.
TEST_F(WebServer, HttpsWithACertificateAndItsKey) {
  char pattern[] = "/tmp/web29-tls.XXXXXX";
  // `mkdtemp` writes the name it chose over the X's, so the pattern has to be an array that can be
  // changed.
  const std::string dir = mkdtemp(pattern);
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  // The address must be in subjectAltName, since the URL uses an IP address and curl checks the
  // certificate against it. "-nodes" leaves the key without a passphrase, which nobody could type
  // in here.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  server_->Stop();
  Begin({"127.0.0.1:0", cert, key});
  const std::string url = "https://127.0.0.1:" + std::to_string(port_);
  const std::string out = dir + "/out.txt";
  // Returns curl's exit code and the HTTP status. The status goes through "-w" to code.txt and the
  // page to out.txt, so the two do not mix. curl writes "000" when there was no HTTP answer.
  auto curl = [&](const std::string& args) {
    const int rc = std::system(
        ("curl -s -o " + out + " -w '%{http_code}' --max-time 10 " + args + " > " + dir + "/code.txt 2>/dev/null")
            .c_str());
    std::ifstream code(dir + "/code.txt");
    std::string text;
    code >> text;
    return std::make_pair(WEXITSTATUS(rc), text);
  };
  // The certificate signed itself, so it is given to curl as its own authority; the check of the
  // name still takes place.
  EXPECT_EQ(curl("--cacert " + cert + " " + url + "/hello").second, "200");
  EXPECT_EQ(curl("--cacert " + cert + " -X POST -d '{}' " + url + "/write").second, "401");
  EXPECT_EQ(curl("--cacert " + cert + " -X POST -H 'Authorization: Bearer s3cret' -H 'Origin: " + url + "' -d '{}' " +
                 url + "/write")
                .second,
            "200");
  // The page's own origin is https now: the same origin over http is another's.
  EXPECT_EQ(curl("--cacert " + cert + " -X POST -H 'Authorization: Bearer s3cret' -H 'Origin: http://127.0.0.1:" +
                 std::to_string(port_) + "' -d '{}' " + url + "/write")
                .second,
            "403");
  // Plain HTTP on the HTTPS port gets no page.
  const auto plain = Exchange(port_, HttpRequest("GET", "/hello"), 3000);
  // The kind of failure is left open, whether an error status or a connection closed without an
  // answer.
  EXPECT_NE(plain.status, 200);
  // A key that is not the certificate's, or a file that is not PEM: the start says so.
  std::ofstream(dir + "/junk.pem") << "not a key\n";
  Server wrong({"127.0.0.1:0", cert, dir + "/junk.pem"}, {}, [](const std::string&) {});
  std::string why;
  EXPECT_FALSE(wrong.Start(&why));
  // The reason must name the file at fault, so that the key is not confused with the certificate,
  // which is a good one here.
  EXPECT_NE(why.find("junk.pem"), std::string::npos) << why;
  Server missing({"127.0.0.1:0", cert, dir + "/none.pem"}, {}, [](const std::string&) {});
  EXPECT_FALSE(missing.Start(&why));
  EXPECT_NE(why.find("none.pem"), std::string::npos) << why;
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace korvane::web
