// SPDX-License-Identifier: MIT
// The network line URLs written back from their parts: what each reads as,
// and that the text written reads back to the same parts (the refusals are
// tested where the line opens, tests/network/network_line_test.cpp).
#include "korvane/lines/line_url.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

struct FormatCase {
  const char* text;
  bool listen;  // ParseListenAddress, else ParseLineUrl
  const char* host;
  std::uint16_t port;
  const char* formatted;
};

const FormatCase FormatCases[] = {
    {"tcp://127.0.0.1:4001", false, "127.0.0.1", 4001, "tcp://127.0.0.1:4001"},
    {"rfc2217://device-server.plant:7000/", false, "device-server.plant", 7000, "rfc2217://device-server.plant:7000"},
    {"rfc2217://[::1]:65535", false, "::1", 65535, "rfc2217://[::1]:65535"},
    {"tcp://[localhost]:00080", false, "localhost", 80, "tcp://localhost:80"},
    // A bracketed host may start with '[': written back in brackets, or it
    // would read as an unclosed bracket.
    {"tcp://[[x]:1", false, "[x", 1, "tcp://[[x]:1"},
    {"[::]:0", true, "::", 0, "[::]:0"},
    {"localhost:5000", true, "localhost", 5000, "localhost:5000"},
};

TEST(LineUrl, FormatsBackToATextThatReadsAsTheSameParts) {
  for (const FormatCase& c : FormatCases) {
    std::string why;
    const auto url = c.listen ? ParseListenAddress(c.text, &why) : ParseLineUrl(c.text, &why);
    ASSERT_TRUE(url) << c.text << ": " << why;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    const std::string formatted = c.listen ? FormatHostPort(*url) : FormatLineUrl(*url);
    EXPECT_EQ(formatted, c.formatted) << c.text;
    const auto again = c.listen ? ParseListenAddress(formatted) : ParseLineUrl(formatted);
    ASSERT_TRUE(again) << formatted;
    EXPECT_EQ(*again, *url) << formatted;
  }
}

}  // namespace
}  // namespace korvane
