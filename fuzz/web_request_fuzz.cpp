// SPDX-License-Identifier: MIT
// The gateway's HTTP requests behind the listener's library: the route table
// of gateway/web_routes.cpp called directly, as the listener calls it, with a
// request made of the input (lines: method, target, Host, Origin ("-": none),
// Authorization, Content-Type; the rest is the body). Whatever comes, an
// answer has a status the listener can send and holds the token only where
// the client sent it beyond its Authorization; a write reaches a line's queue
// only when it is a POST of /api/set with exactly the token, JSON, and no
// Origin or the page's own; and what is queued names an output the
// configuration lets the web set.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "gateway/config.h"
#include "gateway/statistics.h"
#include "gateway/web_page.h"
#include "gateway/web_routes.h"
#include "web/http.h"

namespace {

using namespace korvane::cli::serve;

constexpr char Token[] = "fuzz-t0ken";

const char* const ConfigText = R"([broker]
prefix = "plant/korvane"

[web]
listen = "127.0.0.1:8080"

[[line]]
name = "bench"
device = "/dev/ttyUSB0"

[[line.module]]
address = 1
read = ["ain 0-1 every 250ms", "din16 every 100ms"]
outputs = ["dout 0-3", "aout 0"]
aout_min = 0
aout_max = 100

[[line.module]]
address = 2
read = ["ain8 every 1s"]
)";

struct World {
  Config config;
  std::unique_ptr<Statistics> statistics;
  std::unique_ptr<WebPage> page;
  std::vector<SetRequest> queued;
  korvane::web::Routes routes;
};

World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    w->config = ParseConfig(ConfigText, "web.toml");
    w->config.web.token = Token;
    w->statistics = std::make_unique<Statistics>(w->config);
    w->page = std::make_unique<WebPage>(w->config, true);
    WebSources sources;
    sources.web = &w->config.web;
    sources.page = w->page.get();
    sources.submit = [w](std::vector<SetRequest> one) -> std::optional<korvane::cli::serve::LinePoller::Refusal> {
      for (SetRequest& request : one) w->queued.push_back(std::move(request));
      return std::nullopt;
    };
    sources.snapshot = [w] { return w->statistics->Snapshot(); };
    w->routes = WebRoutes(sources);
    return w;
  }();
  return *world;
}

std::string_view Line(std::string_view& input) {
  const std::size_t end = input.find('\n');
  const std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  World& world = TheWorld();
  korvane::web::Request request;
  request.method = std::string(Line(input));
  const std::string target(Line(input));
  request.host = std::string(Line(input));
  const std::string_view origin = Line(input);
  request.has_origin = origin != "-";
  request.origin = request.has_origin ? std::string(origin) : std::string();
  request.authorization = std::string(Line(input));
  request.content_type = std::string(Line(input));
  request.body = std::string(input.substr(0, korvane::web::BodyBytes));
  const auto path = korvane::web::DecodePath(target);
  if (!path) return 0;  // the listener answers 400 itself
  request.path = *path;
  const std::size_t question = target.find('?');
  if (question != std::string::npos) request.query = target.substr(question + 1);

  world.queued.clear();
  const korvane::web::Response answer = korvane::web::Dispatch(world.routes, request);
  FUZZ_CHECK(answer.status >= 200 && answer.status <= 599, "status %d", answer.status);
  // An answer may repeat what the client sent, but never the token from the configuration.
  const std::string sent =
      target + "\n" + request.host + "\n" + request.origin + "\n" + request.content_type + "\n" + request.body;
  FUZZ_CHECK(answer.body.find(Token) == std::string::npos || sent.find(Token) != std::string::npos,
             "the token in an answer to %s %s", request.method.c_str(), request.path.c_str());
  for (const auto& [name, value] : answer.headers)
    FUZZ_CHECK(value.find('\n') == std::string::npos && value.find('\r') == std::string::npos, "header %s",
               name.c_str());
  if (world.queued.empty()) return 0;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  FUZZ_CHECK(request.method == "POST" && request.path == "/api/set", "a write from %s %s", request.method.c_str(),
             request.path.c_str());
  std::string_view presented = request.authorization;
  FUZZ_CHECK(presented.size() > 7 && lower(presented.substr(0, 7)) == "bearer ", "a write without Bearer");
  presented.remove_prefix(7);
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
  FUZZ_CHECK(presented == Token, "a write with the token '%.*s'", static_cast<int>(presented.size()), presented.data());
  FUZZ_CHECK(!request.has_origin || (!request.host.empty() && lower(request.origin) == lower("http://" + request.host)),
             "a write from the Origin %s for the Host %s", request.origin.c_str(), request.host.c_str());
  FUZZ_CHECK(request.content_type.rfind("application/json", 0) == 0, "a write that is not JSON");
  FUZZ_CHECK(answer.status == 202, "queued, answered %d", answer.status);
  for (const SetRequest& set : world.queued) {
    const ModuleConfig* module = nullptr;
    for (const ModuleConfig& m : world.config.lines.at(set.line).modules)
      if (m.address == set.address) module = &m;
    FUZZ_CHECK(module != nullptr, "a write to module %d, which is not configured", set.address);
    const auto& allowed = set.analog ? module->aout_channels : module->dout_channels;
    bool listed = false;
    for (const std::int32_t channel : allowed) listed = listed || channel == set.channel;
    FUZZ_CHECK(listed, "a write to channel %d, which outputs does not list", set.channel);
    if (set.analog) FUZZ_CHECK(set.value >= module->aout_min && set.value <= module->aout_max, "value %f", set.value);
  }
  return 0;
}
