// SPDX-License-Identifier: MIT
// korvane serve's HTTP listener end to end, against the simulator and a real
// broker: what --check says of it, a port in use, and clients that try to
// hold or break it (a connection beyond the limit, headers a byte a second,
// a megabyte of header, path traversal, bad and unauthorised bodies) while
// the lines poll. Each prints the figures it bounds: polls per second before
// and during, the gateway's memory, the frames the modules got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "gateway_fixture.h"
#include "http_client.h"

namespace korvane::gatewaytest {
namespace {

using namespace std::chrono_literals;
using korvane::testing::ConnectLoopback;
using korvane::testing::Exchange;
using korvane::testing::HttpRequest;
using korvane::testing::ReadUntil;
using korvane::testing::SendWithin;

constexpr char Token[] = "web29-t0ken-Zq8";

class WebGateway : public Gateway {
 protected:
  void SetUp() override {
    Gateway::SetUp();
    web_port_ = static_cast<std::uint16_t>(FreePort());
    token_file_ = dir_ + "/web.token";
    std::ofstream(token_file_) << Token << "\n";
    sections_ =
        "[web]\nlisten = \"127.0.0.1:" + std::to_string(web_port_) + "\"\ntoken_file = \"" + token_file_ + "\"\n\n";
  }

  // Starts the gateway and waits until its listener answers.
  void StartWeb() {
    // The tests write web_port_ into sections_; another port replaces it
    // there when that one was taken.
    const std::string listen = "listen = \"127.0.0.1:" + std::to_string(web_port_) + "\"";
    const std::string sections = sections_;
    ASSERT_NE(sections.find(listen), std::string::npos) << sections;
    web_port_ = static_cast<std::uint16_t>(StartGatewayListening([&](int port) {
      sections_ = sections;
      sections_.replace(sections.find(listen), listen.size(), "listen = \"127.0.0.1:" + std::to_string(port) + "\"");
    }));
    ASSERT_NE(web_port_, 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Exchange(web_port_, HttpRequest("GET", "/healthz"), 1000).status == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << gateway_->Output();
      std::this_thread::sleep_for(50ms);
    }
  }

  // The bench line's modules' outputs, as the simulator holds them.
  std::string Outputs() const {
    std::string text;
    const nlohmann::json state = nlohmann::json::parse(bench_.StateJson());
    for (const auto& module : state["modules"])
      text += module["analog_outputs"].dump() + module["digital_outputs"].dump() + "\n";
    return text;
  }

  // The bench line's frames per second over `span`.
  double PollRate(std::chrono::milliseconds span) {
    const std::uint64_t before = bench_.frames_received();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(bench_.frames_received() - before) / Seconds(std::chrono::steady_clock::now() - start);
  }

  std::uint16_t web_port_ = 0;
  std::string token_file_;
};

TEST_F(WebGateway, CheckSaysWhereItListensAndThatWritesAreOnButNeverTheToken) {
  LaunchGateway({"--check"});
  ASSERT_EQ(gateway_->Wait(10s), 0) << gateway_->Output();
  const std::string out = gateway_->Output();
  EXPECT_NE(
      out.find("web: http://127.0.0.1:" + std::to_string(web_port_) + ", writes on (token from " + token_file_ + ")"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find(Token), std::string::npos) << out;
  sections_ = "[web]\nlisten = \"127.0.0.1:" + std::to_string(web_port_) + "\"\n\n";
  LaunchGateway({"--check"});
  ASSERT_EQ(gateway_->Wait(10s), 0) << gateway_->Output();
  EXPECT_NE(gateway_->Output().find(", writes off (no token configured)"), std::string::npos) << gateway_->Output();
}

// A write of dout CHANNEL = 1 on the bench line's module 1, with `headers`.
std::string SetDout(int channel, std::vector<std::string> headers) {
  headers.push_back("Content-Type: application/json");
  return HttpRequest(
      "POST", "/api/set", headers,
      R"({"line":"bench","address":1,"op":"dout","channel":)" + std::to_string(channel) + R"(,"value":1})");
}

TEST_F(WebGateway, ThePageItsStateAndItsMetricsAreServed) {
  StartWeb();
  const auto page = Exchange(web_port_, HttpRequest("GET", "/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(page.Header("content-security-policy").find("default-src 'self'"), std::string::npos);
  EXPECT_TRUE(page.Header("set-cookie").empty());
  for (const char* path : {"/page.css", "/page.js"})
    EXPECT_EQ(Exchange(web_port_, HttpRequest("GET", path)).status, 200);
  const auto state = Exchange(web_port_, HttpRequest("GET", "/api/state"));
  EXPECT_EQ(state.status, 200);
  EXPECT_TRUE(nlohmann::json::accept(state.body)) << state.body;
  EXPECT_NE(state.body.find("\"bench\""), std::string::npos);
  const auto metrics = Exchange(web_port_, HttpRequest("GET", "/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("korvane_build_info"), std::string::npos);
  const auto health = Exchange(web_port_, HttpRequest("GET", "/healthz"));
  EXPECT_TRUE(health.status == 200 || health.status == 503) << health.raw;
  EXPECT_TRUE(nlohmann::json::accept(health.body)) << health.body;
  // The stream: the whole state first, then the readings as they come.
  const int stream = ConnectLoopback(web_port_);
  ASSERT_TRUE(SendWithin(stream, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2000));
  const std::string events = ReadUntil(stream, 10000, [](const std::string& t) {
    const std::size_t first = t.find("event: state\n");
    return first != std::string::npos && t.find("event: readings\n", first) != std::string::npos;
  });
  close(stream);
  EXPECT_NE(events.find("text/event-stream"), std::string::npos) << events.substr(0, 300);
  const std::size_t first = events.find("event: state\n");
  ASSERT_NE(first, std::string::npos) << events.substr(0, 300);
  EXPECT_NE(events.find("event: readings\n", first), std::string::npos);
}

TEST_F(WebGateway, AWriteReachesTheModuleOnlyWithTheTokenFromThePagesOwnOrigin) {
  StartWeb();
  const std::string bearer = "Authorization: Bearer " + std::string(Token);
  struct Case {
    std::vector<std::string> headers;
    int status;
  } refused[] = {
      {{}, 401},
      {{"Authorization: Bearer wrong"}, 401},
      {{"Authorization: Bearer " + std::string(Token) + "x"}, 401},
      {{bearer, "Origin: http://evil.example"}, 403},
      {{bearer, "Origin: http://127.0.0.1:" + std::to_string(web_port_ + 1)}, 403},
  };
  for (const Case& c : refused) {
    const auto answer = Exchange(web_port_, SetDout(3, c.headers));
    EXPECT_EQ(answer.status, c.status) << answer.raw;
    EXPECT_EQ(answer.body.find(Token), std::string::npos);
  }
  // A form's type is not taken, even with the token.
  EXPECT_EQ(Exchange(web_port_, HttpRequest("POST", "/api/set", {bearer, "Content-Type: text/plain"},
                                            R"({"line":"bench","address":1,"op":"dout","channel":3,"value":1})"))
                .status,
            415);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(bench_.digital_output(1, 3)) << "a refused write reached the module";
  // The request's Host is "127.0.0.1" (HttpRequest): the page's own origin is http://127.0.0.1.
  const auto taken = Exchange(web_port_, SetDout(3, {bearer, "Origin: http://127.0.0.1"}));
  EXPECT_EQ(taken.status, 202) << taken.raw;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bench_.digital_output(1, 3) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bench_.digital_output(1, 3)) << "the write with the token did not reach the module";
  EXPECT_EQ(gateway_->Output().find(Token), std::string::npos) << "the token is in the log";
}

TEST_F(WebGateway, WithoutATokenEveryWriteIsRefused) {
  sections_ = "[web]\nlisten = \"127.0.0.1:" + std::to_string(web_port_) + "\"\n\n";
  StartWeb();
  const auto answer = Exchange(web_port_, SetDout(4, {"Authorization: Bearer anything"}));
  EXPECT_EQ(answer.status, 403);
  EXPECT_NE(answer.body.find("writes are off: no token is configured"), std::string::npos) << answer.body;
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(bench_.digital_output(1, 4));
}

TEST_F(WebGateway, HttpsWithTheConfiguredCertificate) {
  const std::string cert = dir_ + "/web.pem";
  const std::string key = dir_ + "/web.key";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  sections_ = "[web]\nlisten = \"127.0.0.1:" + std::to_string(web_port_) + "\"\ntoken_file = \"" + token_file_ +
              "\"\ncert_file = \"" + cert + "\"\nkey_file = \"" + key + "\"\n\n";
  LaunchGateway({"--check"});
  ASSERT_EQ(gateway_->Wait(10s), 0) << gateway_->Output();
  EXPECT_NE(gateway_->Output().find("web: https://127.0.0.1:" + std::to_string(web_port_)), std::string::npos)
      << gateway_->Output();
  StartGateway();
  const std::string url = "https://127.0.0.1:" + std::to_string(web_port_);
  auto curl = [&](const std::string& args) {
    const std::string out = dir_ + "/curl.txt";
    std::system(("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --retry 5 --retry-connrefused --cacert " + cert +
                 " " + args + " > " + out + " 2>/dev/null")
                    .c_str());
    std::ifstream in(out);
    std::string code;
    in >> code;
    return code;
  };
  EXPECT_EQ(curl(url + "/api/state"), "200");
  const std::string body = R"({"line":"bench","address":1,"op":"dout","channel":5,"value":1})";
  EXPECT_EQ(curl("-X POST -H 'Content-Type: application/json' -d '" + body + "' " + url + "/api/set"), "401");
  // The page's own origin is https://HOST now.
  EXPECT_EQ(
      curl("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + std::string(Token) +
           "' -H 'Origin: http://127.0.0.1:" + std::to_string(web_port_) + "' -d '" + body + "' " + url + "/api/set"),
      "403");
  EXPECT_EQ(curl("-X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + std::string(Token) +
                 "' -H 'Origin: " + url + "' -d '" + body + "' " + url + "/api/set"),
            "202");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!bench_.digital_output(1, 5) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(bench_.digital_output(1, 5));
}

TEST_F(WebGateway, APortInUseStopsTheGatewayAtStart) {
  korvane::testing::LoopbackServer taken({}, web_port_);
  LaunchGateway();
  const auto status = gateway_->Wait(10s);
  ASSERT_TRUE(status) << "still running with its HTTP port taken";
  EXPECT_EQ(*status, 2);
  EXPECT_NE(gateway_->Output().find("cannot listen for HTTP on 127.0.0.1:" + std::to_string(web_port_)),
            std::string::npos)
      << gateway_->Output();
  EXPECT_EQ(bench_.frames_received(), 0u) << "a line was polled by a gateway that did not start";
}

TEST_F(WebGateway, HostileClientsLeaveThePollsTheMemoryAndTheModulesAlone) {
  StartWeb();
  const double before = PollRate(3s);
  const long rss_before = MemoryKb(gateway_->pid(), "VmRSS");
  const std::string outputs_before = Outputs();
  std::atomic<bool> over{false};
  std::vector<std::thread> clients;

  // Slow headers: a byte a second on each of four connections.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      const int fd = ConnectLoopback(web_port_);
      const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(100, 's');
      for (std::size_t sent = 0; sent < request.size() && !over; ++sent) {
        SendWithin(fd, request.substr(sent, 1), 1000);
        std::this_thread::sleep_for(1s);
      }
      close(fd);
    });
  }
  // A megabyte of header, again and again; and bad, unauthorised and oversized bodies.
  std::atomic<int> big_refused{0};
  std::atomic<int> writes_refused{0};
  std::atomic<int> writes_through{0};
  clients.emplace_back([&] {
    const std::string big = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n";
    const std::vector<std::string> bodies{
        "",
        "{",
        "[]",
        "null",
        std::string(5000, '{'),
        "{\"line\":\"bench\"}",
        std::string("\0\xff\xfe", 3),
        "{\"line\":\"bench\",\"address\":1,\"op\":\"dout\",\"channel\":0,\"value\":1}"};
    while (!over) {
      const int fd = ConnectLoopback(web_port_);
      SendWithin(fd, big, 2000);
      bool closed = false;
      const std::string got = ReadUntil(fd, 2000, korvane::testing::WholeAnswer, &closed);
      if (got.rfind("HTTP/1.1 431", 0) == 0 || (got.empty() && closed)) ++big_refused;
      close(fd);
      for (const std::string& body : bodies) {
        for (const std::vector<std::string>& headers : std::vector<std::vector<std::string>>{
                 {},
                 {"Authorization: Bearer wrong"},
                 {"Authorization: Bearer " + std::string(Token), "Origin: http://evil.example"}}) {
          const int status = Exchange(web_port_, HttpRequest("POST", "/api/set", headers, body), 2000).status;
          if (status >= 400) ++writes_refused;
          if (status >= 200 && status < 300) ++writes_through;
        }
      }
    }
  });
  // Path traversal, raw and escaped.
  std::atomic<int> traversal_served{0};
  clients.emplace_back([&] {
    const std::vector<std::string> paths{"/../etc/passwd",          "/%2e%2e/%2e%2e/etc/passwd",
                                         "/..%2f..%2fetc%2fpasswd", "/%252e%252e/etc/passwd",
                                         "/api/../../etc/passwd",   "/./",
                                         "/metrics/../../x"};
    while (!over) {
      for (const std::string& path : paths) {
        const auto answer = Exchange(web_port_, HttpRequest("GET", path), 2000);
        if (answer.status == 200 || answer.body.find("root:") != std::string::npos) ++traversal_served;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  // Event stream clients that never read, with small windows.
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(web_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
      SendWithin(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1000);
    stuck.push_back(fd);
  }
  // Idle connections beside them, leaving room for the clients above.
  std::vector<int> held;
  for (std::size_t i = 0; i < 46; ++i) held.push_back(ConnectLoopback(web_port_));
  std::this_thread::sleep_for(500ms);
  const double during = PollRate(5s);
  long rss_high = 0;
  auto sample = [&] { rss_high = std::max(rss_high, MemoryKb(gateway_->pid(), "VmRSS")); };
  sample();
  // Then every connection the listener takes, and more.
  for (std::size_t i = 0; i < 30; ++i) held.push_back(ConnectLoopback(web_port_));
  const double full = PollRate(2s);
  sample();
  // SIGTERM with all of it open: the gateway ends within a second.
  const auto stop_start = std::chrono::steady_clock::now();
  const auto status = gateway_->Stop(SIGTERM, 5s);
  const double stop_s = Seconds(std::chrono::steady_clock::now() - stop_start);
  over = true;
  for (auto& client : clients) client.join();
  for (const int fd : held) close(fd);
  for (const int fd : stuck) close(fd);

  std::cout << "polls per second: " << before << " before, " << during << " during, " << full
            << " with every connection taken; VmRSS " << rss_before / 1024.0 << " MB before, at most "
            << rss_high / 1024.0 << " MB during; 1 MB headers refused: " << big_refused
            << "; writes refused: " << writes_refused << ", through: " << writes_through
            << "; SIGTERM to exit: " << stop_s << " s\n";
  EXPECT_GT(during, 0.9 * before) << "polls slowed down";
  EXPECT_GT(full, 0.9 * before) << "polls slowed down";
  EXPECT_GT(writes_refused.load(), 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer keeps freed memory in quarantine: its figure says nothing here.)
  EXPECT_LT(rss_high - rss_before, 16 * 1024) << "memory grew by more than 16 MB";
#endif
  EXPECT_GT(big_refused.load(), 0);
  EXPECT_EQ(writes_through.load(), 0);
  EXPECT_EQ(traversal_served.load(), 0);
  EXPECT_EQ(Outputs(), outputs_before) << "a module's outputs changed";
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0) << gateway_->Output();
  EXPECT_LT(stop_s, 1.0);
  const std::string log = gateway_->Output();
  EXPECT_NE(log.find("64 connections are open; closing new ones"), std::string::npos) << log;
  EXPECT_EQ(log.find(Token), std::string::npos);
}

}  // namespace
}  // namespace korvane::gatewaytest
