/*
 * Decides the answer to one HTTP request without touching its connection: RouteRequest returns an
 * HttpRoute with either a finished response or what a WebSocket upgrade needs. Host, Origin and
 * token are checked in that order, and a request that fails one goes no further. Responses are all
 * built by TextResponse, which adds the shared headers. Nothing is remembered between requests;
 * unit states and metrics come through the HttpContext.
 */
#include "http_routes.h"

#include <boost/beast/websocket/rfc6455.hpp>

#include "assets.h"

namespace kavrod {
namespace {

namespace http = boost::beast::http;

// Headers for everything served: no sniffing, no framing, no caching,
// connections only back to this service.
void Harden(HttpResponse &res, const std::string &host) {
  res.set(http::field::server, "kavrod");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Cross-Origin-Opener-Policy", "same-origin");
  res.set("Cross-Origin-Resource-Policy", "same-origin");
  std::string csp = "default-src 'self'; connect-src 'self'";
  if (!host.empty()) csp += " ws://" + host;
  csp += "; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
  res.set("Content-Security-Policy", csp);
}

constexpr char kRetryAfterSeconds[] = "5"; // for an upgrade refused with all slots taken

} // namespace

HttpResponse TextResponse(http::status status, std::string body, bool keep_alive,
                          const std::string &host, const char *type) {
  HttpResponse res{status, 11};
  Harden(res, host);
  res.set(http::field::content_type, type);
  res.keep_alive(keep_alive);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the assignment above.
  res.prepare_payload();
  return res;
}

HttpRefusal RefuseRequest(http::status status, const std::string &reason, const std::string &path,
                          const std::string &host) {
  HttpResponse res = TextResponse(status, reason + "\n", false, host);
  if (status == http::status::unauthorized)
    res.set(http::field::www_authenticate, "Bearer realm=\"kavrod\"");
  if (status == http::status::service_unavailable)
    res.set(http::field::retry_after, kRetryAfterSeconds);
  return {std::move(res), reason, path};
}

HttpRoute RouteRequest(const HttpRequest &req, const HttpContext &ctx) {
  const std::string target(req.target());
  // /?token=abc splits into path / and query token=abc. Refusals carry the path alone, which keeps
  // a token in the query out of the log.
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const Security &sec = ctx.security;
  HttpRoute route;
  const auto refuse = [&](http::status status, const char *reason) {
    route.action = RefuseRequest(status, reason, path, route.host);
    return std::move(route);
  };
  const auto reply = [&](HttpResponse res, bool keep_alive) {
    route.action = HttpReply{std::move(res), keep_alive};
    return std::move(route);
  };

  // HTTP/1.1 needs exactly one Host, and a well-formed one.
  const size_t hosts = req.count(http::field::host);
  const std::string host(req[http::field::host]);
  if (hosts > 1 || (hosts == 0 && req.version() >= 11) || !Security::HostWellFormed(host))
    return refuse(http::status::bad_request, "malformed host");
  if (!sec.HostAllowed(host)) return refuse(http::status::forbidden, "host not allowed");
  route.host = host;
  // Browsers let a page open a WebSocket to another origin, so the server has to compare Origin
  // itself. A request without the header goes on to the token check.
  if (req.count(http::field::origin) && !sec.OriginAllowed(req[http::field::origin]))
    return refuse(http::status::forbidden, "origin not allowed");

  const bool upgrade = boost::beast::websocket::is_upgrade(req);
  const std::string asset_path = path == "/" ? "index.html" : path.substr(1);
  // Stays null for upgrades and other methods, which therefore get no exemption from the token: a
  // POST to /index.html needs it.
  const Asset *asset = upgrade || req.method() != http::verb::get ? nullptr : FindAsset(asset_path);
  // The page's files are the same for everyone and drive nothing: they
  // need no token, so that a browser can load the page that then connects
  // with ?token=.
  if (sec.TokenRequired() && asset == nullptr) {
    const auto token = PresentedToken(req[http::field::authorization], query);
    if (!token) return refuse(http::status::bad_request, "malformed query");
    if (!sec.TokenMatches(*token))
      return refuse(http::status::unauthorized, "token missing or wrong");
  }

  if (upgrade) {
    std::string unit;
    // /xfs4iot/v1.0, with or without a final slash, leaves unit empty for the publisher;
    // /xfs4iot/v1.0/CardReader1 gives CardReader1 if the service has that unit.
    if (path + "/" != kServicePrefix && path != kServicePrefix) {
      if (path.compare(0, kServicePrefix.size(), kServicePrefix) != 0 ||
          !ctx.service.HasUnit(path.substr(kServicePrefix.size())))
        return reply(TextResponse(http::status::not_found, "no such service\n", false, host),
                     false);
      unit = path.substr(kServicePrefix.size());
    }
    // Whether a slot is free is not known here, so the 503 goes along ready made.
    route.action =
        WsUpgrade{std::move(unit), "ws://" + host + std::string(kServicePrefix),
                  RefuseRequest(http::status::service_unavailable, "too many clients", path, host)};
    return route;
  }

  const bool keep = req.keep_alive();
  if (req.method() != http::verb::get) {
    HttpResponse res = TextResponse(http::status::method_not_allowed, "only GET\n", keep, host);
    res.set(http::field::allow, "GET");
    return reply(std::move(res), keep);
  }
  if (path == "/healthz") {
    nlohmann::json units = nlohmann::json::array();
    bool all_online = true;
    for (const UnitSnapshot &s : ctx.service.Snapshots()) {
      units.push_back(HealthFields(s));
      all_online = all_online && s.device == Device::Online;
    }
    nlohmann::json body = {{"status", all_online ? "ok" : "degraded"}, {"units", units}};
    // With no units all_online is still true and the status would read ok, hence the override. The
    // HTTP status is 200 even when degraded, so a probe must read the body.
    if (units.empty()) {
      body["status"] = "noUnits";
      body["message"] = NoUnitsAdvice(ctx.config);
    }
    return reply(TextResponse(http::status::ok, body.dump() + "\n", keep, host, "application/json"),
                 keep);
  }
  if (path == "/metrics")
    return reply(TextResponse(http::status::ok, ctx.metrics.Render(ctx.service.Snapshots()), keep,
                              host, "text/plain; version=0.0.4; charset=utf-8"),
                 keep);
  // The explicit size keeps zero bytes in the asset's data.
  if (asset != nullptr)
    return reply(TextResponse(http::status::ok,
                              std::string(reinterpret_cast<const char *>(asset->data), asset->size),
                              keep, host, asset->content_type),
                 keep);
  // With a token required, an unknown path without it has already ended in 401.
  return reply(TextResponse(http::status::not_found, "not found\n", keep, host), keep);
}

} // namespace kavrod
