// SPDX-License-Identifier: MIT
// The line URL parser on any text (KORVANE_COM<n>, --device, a configuration
// file's device): every URL or listen address it accepts formats back to a
// text it reads as the same parts, and that text formats to itself; every
// refusal gives a reason; whether the reason is asked for changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "korvane/lines/line_url.h"

namespace {

using korvane::LineUrl;

template <class Parse, class Format>
void CheckRoundTrip(std::string_view text, Parse parse, Format format, bool any_port, const char* what) {
  std::string why;
  const std::optional<LineUrl> url = parse(text, &why);
  const std::optional<LineUrl> quiet = parse(text, nullptr);
  FUZZ_CHECK(url.has_value() == quiet.has_value() && (!url || *url == *quiet), "%s: the reason changed the result",
             what);
  if (!url) {
    FUZZ_CHECK(!why.empty(), "%s: refused without a reason", what);
    return;
  }
  FUZZ_CHECK(!url->host.empty(), "%s: accepted with an empty host", what);
  FUZZ_CHECK(any_port || url->port != 0, "%s: accepted port 0", what);
  const std::string formatted = format(*url);
  std::string again_why;
  const std::optional<LineUrl> again = parse(formatted, &again_why);
  FUZZ_CHECK(again.has_value(), "%s: \"%s\" is refused (%s)", what, formatted.c_str(), again_why.c_str());
  FUZZ_CHECK(*again == *url, "%s: \"%s\" reads as host \"%s\" port %u, not \"%s\" port %u", what, formatted.c_str(),
             again->host.c_str(), again->port, url->host.c_str(), url->port);
  FUZZ_CHECK(format(*again) == formatted, "%s: \"%s\" formats as \"%s\"", what, formatted.c_str(),
             format(*again).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  CheckRoundTrip(
      text, [](std::string_view s, std::string* why) { return korvane::ParseLineUrl(s, why); },
      [](const LineUrl& url) { return korvane::FormatLineUrl(url); }, false, "URL");
  CheckRoundTrip(
      text, [](std::string_view s, std::string* why) { return korvane::ParseListenAddress(s, why); },
      [](const LineUrl& url) { return korvane::FormatHostPort(url); }, true, "listen address");
  if (korvane::ParseLineUrl(text)) FUZZ_CHECK(korvane::IsLineUrl(text), "a URL that IsLineUrl does not see");
  return 0;
}
