// SPDX-License-Identifier: MIT
// The gateway's HTTP routes, in one table: what each method and path of the
// listener (web/server.h) answers, and what `--check` says of [web].
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "gateway/statistics.h"
#include "gateway/web_page.h"
#include "web/http.h"
#include "web/server.h"

namespace korvane::cli::serve {

// What --check says of [web]: where it listens and whether writes are on,
// never the token. Empty without [web].
std::string WebSummary(const WebConfig& web);

// What the routes answer from: the page (its files, state, events and
// writes), the lines' queues for its writes, the gateway's counters.
struct WebSources {
  const WebConfig* web = nullptr;
  WebPage* page = nullptr;
  WebPage::Submit submit;
  std::function<Snapshot()> snapshot;
};

// The route table: the page's files, GET /api/state, the stream
// GET /api/events (the whole state first), POST /api/set (after
// web::RefuseWrite), GET /metrics and GET /healthz. Every source must outlive
// the listener that answers from it.
web::Routes WebRoutes(const WebSources& sources);

// The listener of [web] on `routes`; nullptr without [web].
std::unique_ptr<web::Server> MakeWebServer(const Config& config, web::Routes routes, web::Server::Log log);

}  // namespace korvane::cli::serve
