// SPDX-License-Identifier: MIT
// The gateway's HTTP routes, in one table: what each method and path of the
// listener (web/server.h) answers, and what `--check` says of [web].
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "web/http.h"
#include "web/server.h"

namespace korvane::cli::serve {

// What --check says of [web]: where it listens and whether writes are on,
// never the token. Empty without [web].
std::string WebSummary(const WebConfig& web);

// The route table of the listener.
web::Routes WebRoutes(const Config& config);

// The listener of [web] on `routes`; nullptr without [web].
std::unique_ptr<web::Server> MakeWebServer(const Config& config, web::Routes routes, web::Server::Log log);

}  // namespace korvane::cli::serve
