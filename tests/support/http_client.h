// SPDX-License-Identifier: MIT
// A small HTTP/1.1 client for the tests of the gateway's listener: raw
// requests on a loopback socket (so that a test can send what no browser
// would: a header of a megabyte, a byte a second, a body beyond its bound),
// and the answer read back with its status, headers and body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing {

// A connected socket to 127.0.0.1:port (-1 when it cannot connect).
inline int ConnectLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of `bytes` as the peer takes within `ms`; false when it stops taking them.
inline bool SendWithin(int fd, std::string_view bytes, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!bytes.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `enough` says the text is complete, or `ms` passes.
template <class Enough>
std::string ReadUntil(int fd, int ms, Enough enough, bool* closed = nullptr) {
  std::string text;
  if (closed != nullptr) *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[16384];
  while (!enough(text)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

struct HttpAnswer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// An answer out of `raw` (a Content-Length body; the rest as it came).
inline HttpAnswer ParseAnswer(const std::string& raw) {
  HttpAnswer answer;
  answer.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const std::size_t eol = raw.find("\r\n", at);
    const std::string line = raw.substr(at, eol - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      answer.headers[name] = value;
    }
    at = eol + 2;
  }
  answer.body = raw.substr(end + 4);
  return answer;
}

// True once `text` holds a whole answer with a Content-Length body.
inline bool WholeAnswer(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const HttpAnswer head = ParseAnswer(text.substr(0, end + 4));
  const std::string length = head.Header("content-length");
  return !length.empty() && text.size() >= end + 4 + std::stoul(length);
}

// Sends `request` as it is on a new connection and reads the answer.
inline HttpAnswer Exchange(std::uint16_t port, const std::string& request, int ms = 5000) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return {};
  HttpAnswer answer;
  if (SendWithin(fd, request, ms)) answer = ParseAnswer(ReadUntil(fd, ms, WholeAnswer));
  close(fd);
  return answer;
}

// A request of `method` for `path` with `headers` (each "Name: value") and `body`.
inline std::string HttpRequest(const std::string& method, const std::string& path,
                               const std::vector<std::string>& headers = {}, const std::string& body = "") {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) text += header + "\r\n";
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

}  // namespace korvane::testing
