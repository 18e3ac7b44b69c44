// SPDX-License-Identifier: MIT
#include "gateway/web_routes.h"

#include <utility>

#include "gateway/health.h"
#include "gateway/metrics.h"
#include "gateway/page_assets.h"

namespace korvane::cli::serve {

std::string WebSummary(const WebConfig& web) {
  if (!web.section) return "";
  std::string text = "web: " + std::string(web.cert_file.empty() ? "http://" : "https://") + web.listen;
  text += web.token ? ", writes on (token from " + web.token_from + ")" : ", writes off (no token configured)";
  if (web.metrics_channels) text += ", channel values in /metrics";
  return text + ", up to " + std::to_string(web::MostConnections) + " connections\n";
}

// The handlers run long after this returns, so they capture copies of the page pointer, the token
// and the functions, never `sources` itself. What those pointers and functions reach must still be
// alive at each request.
web::Routes WebRoutes(const WebSources& sources) {
  web::Routes routes;
  for (const PageAsset& asset : PageAssets()) {
    // `asset` is itself a reference, so the capture refers to the element of PageAssets() and
    // stays valid after the loop only while that table exists.
    routes.push_back({"GET",
                      std::string(asset.route),
                      [&asset](const web::Request&) {
      web::Response response;
      response.content_type = std::string(asset.type);
      response.body = std::string(asset.bytes);
      // A browser may keep its copy but must revalidate it before each use.
      response.headers.emplace_back("Cache-Control", "no-cache");
      return response;
                      },
                      {}});
  }
  WebPage* page = sources.page;
  routes.push_back(
      {"GET", "/api/state", [page](const web::Request&) { return web::Json(200, page->StateJson()); }, {}});
  // The request handler is left empty; the fourth member, empty in the other routes, makes the
  // stream's first event.
  routes.push_back({"GET", "/api/events", {}, [page](const web::Request&) {
                      return web::Event{"state", page->StateJson()};
                    }});
  const std::optional<std::string> token = sources.web->token;
  routes.push_back({"POST",
                    "/api/set",
                    [page, token, submit = sources.submit](const web::Request& request) {
    // Comes before the type check and HandleSet, which expects a body already authorised. The type
    // is then matched as a prefix, so "application/json; charset=utf-8" passes too.
    if (auto refused = web::RefuseWrite(request, token)) return *refused;
    // JSON only: a form of another site cannot send this
    // type without the browser asking first.
    if (request.content_type.rfind("application/json", 0) != 0)
      return web::Text(415, "a write is a JSON body (Content-Type: application/json)");
    const WebPage::Answer answer = page->HandleSet(request.body, submit);
    return web::Json(answer.status, answer.body);
                    },
                    {}});
  routes.push_back({"GET",
                    "/metrics",
                    [snapshot = sources.snapshot](const web::Request&) {
    web::Response response;
    response.content_type = std::string(MetricsContentType);
    response.body = RenderMetrics(snapshot());
    return response;
                    },
                    {}});
  routes.push_back({"GET",
                    "/healthz",
                    [snapshot = sources.snapshot](const web::Request&) {
    const Health health = CheckHealth(snapshot());
    web::Response response = web::Json(health.http_status, health.body);
    // Replaces the content type of the response web::Json made; its status and body stay.
    response.content_type = std::string(HealthContentType);
    return response;
                    },
                    {}});
  return routes;
}

// `routes` and `log` are taken by value and moved into the server; without [web] they are simply
// dropped.
std::unique_ptr<web::Server> MakeWebServer(const Config& config, web::Routes routes, web::Server::Log log) {
  if (!config.web.section) return nullptr;
  return std::make_unique<web::Server>(
      web::Options{config.web.listen, config.web.cert_file, config.web.key_file, web::RequestWithin}, std::move(routes),
      std::move(log));
}

}  // namespace korvane::cli::serve
