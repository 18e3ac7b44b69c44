// SPDX-License-Identifier: MIT
#include "gateway/web_routes.h"

#include <utility>

namespace korvane::cli::serve {

std::string WebSummary(const WebConfig& web) {
  if (!web.section) return "";
  std::string text = "web: " + std::string(web.cert_file.empty() ? "http://" : "https://") + web.listen;
  text += web.token ? ", writes on (token from " + web.token_from + ")" : ", writes off (no token configured)";
  return text + ", up to " + std::to_string(web::MostConnections) + " connections\n";
}

web::Routes WebRoutes(const Config& config) {
  (void)config;
  web::Routes routes;
  routes.push_back({"GET", "/healthz", [](const web::Request&) { return web::Text(503, "not yet"); }, {}});
  routes.push_back({"GET", "/metrics", [](const web::Request&) { return web::Text(503, "not yet"); }, {}});
  return routes;
}

std::unique_ptr<web::Server> MakeWebServer(const Config& config, web::Routes routes, web::Server::Log log) {
  if (!config.web.section) return nullptr;
  return std::make_unique<web::Server>(web::Options{config.web.listen, config.web.cert_file, config.web.key_file},
                                       std::move(routes), std::move(log));
}

}  // namespace korvane::cli::serve
