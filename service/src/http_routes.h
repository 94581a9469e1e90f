// Where an HTTP request goes, apart from the connection that carries it:
// the Host, Origin and token checks, then the WebSocket upgrade, /healthz,
// /metrics, the page's files, or a refusal.
#pragma once

#include <boost/beast/http.hpp>

#include <string>
#include <variant>

#include "config.h"
#include "metrics.h"
#include "security.h"
#include "service.h"

namespace kavrod {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The path under which the publisher and the unit services are.
inline constexpr std::string_view kServicePrefix = "/xfs4iot/v1.0/";

// A response with the headers of everything served. host: the request's
// checked Host, for the page's connect-src, or empty.
HttpResponse TextResponse(boost::beast::http::status status, std::string body, bool keep_alive,
                          const std::string &host, const char *type = "text/plain; charset=utf-8");

// A request refused: counted and logged by reason, then answered and the
// connection closed.
struct HttpRefusal {
  HttpResponse response;
  std::string reason;
  std::string path;
};
HttpRefusal RefuseRequest(boost::beast::http::status status, const std::string &reason,
                          const std::string &path, const std::string &host);

// A response to send, keeping the connection open or not.
struct HttpReply {
  HttpResponse response;
  bool keep_alive;
};

// An upgrade to the WebSocket of unit, or of the publisher when unit is
// empty, if a client slot is free; no_slot is the answer when none is.
struct WsUpgrade {
  std::string unit;
  std::string base_uri; // the publisher's service URIs start with it
  HttpRefusal no_slot;
};

struct HttpRoute {
  std::string host; // the request's Host once checked, else empty
  std::variant<HttpReply, HttpRefusal, WsUpgrade> action;
};

// What the service needs to answer a request.
struct HttpContext {
  const Security &security;
  Service &service;
  Metrics &metrics;
  const Config &config;
};

HttpRoute RouteRequest(const HttpRequest &req, const HttpContext &ctx);

} // namespace kavrod
