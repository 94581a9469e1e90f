// Asio first: on Windows its socket headers must come before windows.h,
// which the library's header brings in.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "catalogue_json.h"
#include "files.h"
#include "guard.h"
#include "protocol/hex_text.h"
#include "service_session.h"

namespace kavro::tool {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kPrefix[] = "/xfs4iot/v1.0/";
constexpr char kTokenVariable[] = "KAVRO_SERVICE_TOKEN";
// As the service reads its own token file.
constexpr size_t kMaxTokenLength = 1024;
constexpr size_t kMaxMessageBytes = 1024 * 1024;

constexpr auto kConnectLimit = std::chrono::seconds(10);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// A command may wait for the unit up to about 24 s once it is on the
// line; the service gives it up unsent after kQueueMs in its queue.
constexpr int kQueueMs = 15000;
constexpr auto kCommandLimit = std::chrono::seconds(60);
constexpr auto kCloseLimit = std::chrono::seconds(2);
// The service drops a client silent for twice its ping interval (20 s by
// default): a connection idle for longer than this is made anew before a
// command, so that a pause in a shell does not fail the next one.
constexpr auto kIdleLimit = std::chrono::seconds(15);

std::string Trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The token from --token-file (its first line) or the environment; empty
// for none. A token that a header cannot carry is refused here.
std::string ReadToken(const Settings &s) {
  std::string token;
  std::string where;
  if (!s.token_file.empty()) {
    if (const std::string error = kavrod::ReadTokenFile(s.token_file, token); !error.empty())
      throw OpenError(error);
    where = "the token file " + s.token_file;
    if (token.empty()) throw OpenError(where + " holds no token on its first line");
    if (kavrod::OthersMayAccess(s.token_file))
      std::cerr << "kavro: warning: " << where
                << " may be read by other users: make it its owner's alone (chmod 600)\n";
  } else if (const char *env = std::getenv(kTokenVariable)) {
    token = Trim(env);
    where = kTokenVariable;
  }
  if (token.size() > kMaxTokenLength)
    throw OpenError(where + " holds more than " + std::to_string(kMaxTokenLength) + " characters");
  if (std::any_of(token.begin(), token.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x21 || c == 0x7f; }))
    throw OpenError(where + " holds a space or a control character: not a token");
  return token;
}

struct Target {
  std::string host;        // to connect to
  std::string port;        // its TCP port
  std::string host_header; // host[:port] as the URL gave it
  std::string base;        // ws://host:port
  std::optional<std::string> unit;
};

[[noreturn]] void BadUrl(const std::string &url, const std::string &why) {
  throw UsageError{"--service '" + url + "': " + why};
}

// ws://HOST[:PORT][/UNIT], or the service's own /xfs4iot/v1.0/[UNIT].
Target ParseTarget(const std::string &text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) BadUrl(text, "not a URL; the form is ws://HOST:PORT[/UNIT]");
  const boost::urls::url_view u = *parsed;
  std::string scheme = u.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") BadUrl(text, "kavrod serves no TLS: give ws://");
  if (scheme != "ws") BadUrl(text, "the scheme must be ws://");
  if (u.has_userinfo()) BadUrl(text, "no user name or password in the URL: --token-file FILE");
  if (u.has_query() || u.has_fragment())
    BadUrl(text, "no query or fragment (a token goes in --token-file FILE or " +
                     std::string(kTokenVariable) + ")");
  if (u.host_address().empty()) BadUrl(text, "no host");
  Target t;
  t.host = u.host_address();
  if (u.has_port() && (u.port().empty() || u.port_number() == 0))
    BadUrl(text, "the port must be 1 to 65535");
  t.port = u.has_port() ? std::string(u.port()) : "80";
  t.host_header = u.encoded_host_and_port();
  t.base = "ws://" + t.host_header;
  std::vector<std::string> segments;
  for (const auto &seg : u.segments())
    segments.push_back(seg);
  // One trailing "/" is the same path without it.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  if (segments.size() >= 2 && segments[0] == "xfs4iot" && segments[1] == "v1.0")
    segments.erase(segments.begin(), segments.begin() + 2);
  if (segments.size() > 1 || (segments.size() == 1 && segments[0].empty()))
    BadUrl(text, "the path is /UNIT or " + std::string(kPrefix) + "UNIT");
  if (segments.size() == 1) t.unit = segments[0];
  return t;
}

// The last segment of a service URI: the unit's name.
std::string UnitOf(const std::string &uri) {
  std::string name = uri;
  while (!name.empty() && name.back() == '/')
    name.pop_back();
  return name.substr(name.rfind('/') + 1);
}

// A string field of a message, or "" when it is none.
std::string Text(const json &object, const char *field) {
  const json v = object.is_object() ? object.value(field, json()) : json();
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string Join(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &n : names)
    text += (text.empty() ? "" : ", ") + n;
  return text;
}

// Why the service declined the upgrade, for a person.
std::string DeclinedText(unsigned status, bool token_given) {
  switch (status) {
  case 401:
    return token_given ? "the service refused the token (401)"
                       : "the service wants a token (401): give --token-file FILE or set " +
                             std::string(kTokenVariable);
  case 403:
    return "the service refused the connection (403): the host or origin is not one it serves";
  case 400: return "the service refused the request as malformed (400)";
  case 404: return "the service has no such path (404)";
  case 503: return "the service serves as many clients as it may (503): try again later";
  default: return "the service declined the connection (HTTP " + std::to_string(status) + ")";
  }
}

// One WebSocket connection to the service, every operation under a
// deadline: an operation still running at its deadline closes the socket.
class Connection {
public:
  Connection(const Target &t, const std::string &target, const std::string &token) : ws_(ioc_) {
    const std::string where = t.base + target;
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    beast::error_code ec = Await(
        kConnectLimit,
        [&](auto handler) {
          resolver.async_resolve(t.host, t.port,
                                 [&endpoints, handler](beast::error_code e, auto results) {
                                   endpoints = results;
                                   handler(e);
                                 });
        },
        [&resolver] { resolver.cancel(); });
    if (ec) throw OpenError("cannot find the service at " + where + ": " + ec.message());
    ec = Await(kConnectLimit, [&](auto handler) {
      beast::get_lowest_layer(ws_).async_connect(
          endpoints, [handler](beast::error_code e, auto) { handler(e); });
    });
    if (ec) throw OpenError("cannot connect to the service at " + where + ": " + ec.message());
    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type &req) {
      req.set(http::field::user_agent, "kavro");
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type response;
    ec = Await(kHandshakeLimit, [&](auto handler) {
      ws_.async_handshake(response, t.host_header, target, handler);
    });
    if (ec == websocket::error::upgrade_declined)
      throw OpenError(DeclinedText(response.result_int(), !token.empty()) + ": " + where);
    if (ec) throw OpenError("no WebSocket connection to " + where + ": " + ec.message());
    // While a watch waits for events: a ping when the line is quiet, and
    // the connection counted lost when nothing answers it.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeLimit;
    timeouts.idle_timeout = kIdleLimit;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    open_ = true;
  }

  ~Connection() {
    if (!open_) return;
    Await(kCloseLimit,
          [&](auto handler) { ws_.async_close(websocket::close_code::normal, handler); });
  }

  bool open() const { return open_; }
  Clock::duration idle() const { return Clock::now() - last_; }

  // Sends a command and reads until its completion; an unsolicited
  // message on the way goes to on_event.
  template <class OnEvent>
  json Call(const std::string &name, const json &payload, OnEvent on_event) {
    const int64_t id = ++request_id_;
    const json message = {
        {"header", {{"type", "command"}, {"name", name}, {"requestId", id}, {"timeout", kQueueMs}}},
        {"payload", payload}};
    const std::string text = message.dump();
    const auto deadline = Clock::now() + kCommandLimit;
    beast::error_code ec =
        Await(kHandshakeLimit, [&](auto handler) { ws_.async_write(asio::buffer(text), handler); });
    if (ec) Lost(ec);
    for (;;) {
      beast::flat_buffer buffer;
      ec = Await(deadline - Clock::now(), [&](auto handler) { ws_.async_read(buffer, handler); });
      if (ec) Lost(ec);
      last_ = Clock::now();
      const json m = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!m.is_object() || !m.contains("header") || !m["header"].is_object() ||
          !m["header"].value("type", json()).is_string())
        throw LineError("badMessage", "the service sent something that is not a message", false);
      const json &h = m["header"];
      const std::string type = h["type"];
      if (type == "unsolicited") {
        const json name = h.value("name", json());
        if (name.is_string()) on_event(name.get<std::string>(), m.value("payload", json()));
        continue;
      }
      if (!h.contains("requestId") || h["requestId"] != id) continue;
      if (type == "acknowledge" && !h.value("status", json()).is_null())
        throw LineError(h["status"].is_string() ? h["status"].get<std::string>() : "refused",
                        "the service did not take " + name + ": " + h["status"].dump() + " " +
                            Text(h, "errorDescription"),
                        false);
      if (type == "completion") return m;
    }
  }

  // Waits for the next unsolicited message, as long as it takes.
  template <class OnEvent> void NextEvent(OnEvent on_event) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      bool done = false;
      ws_.async_read(buffer, [&ec, &done](beast::error_code e, size_t) {
        ec = e;
        done = true;
      });
      ioc_.restart();
      // Looked at now and then: a Ctrl-C that ends a watch in the shell
      // ends the wait for an event too, and the connection with it.
      while (!done) {
        if (ioc_.run_one_for(std::chrono::milliseconds(100)) == 0 && Interrupted()) {
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
          ioc_.restart();
          while (!done && ioc_.run_one() > 0) {
          }
          Lost(beast::error::timeout);
        }
      }
      if (ec) Lost(ec);
      last_ = Clock::now();
      const json m = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (!m.is_object() || !m.contains("header") || !m["header"].is_object()) continue;
      const json &h = m["header"];
      const json name = h.value("name", json());
      if (h.value("type", json()) == "unsolicited" && name.is_string()) {
        on_event(name.get<std::string>(), m.value("payload", json()));
        return;
      }
    }
  }

private:
  // Runs one asynchronous operation until it completes or the limit passes;
  // then cancel ends it (by default: the socket is closed).
  template <class Start> beast::error_code Await(Clock::duration limit, Start start) {
    return Await(limit, start, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }
  template <class Start, class Cancel>
  beast::error_code Await(Clock::duration limit, Start start, Cancel cancel) {
    beast::error_code result;
    bool done = false;
    start([&result, &done](beast::error_code ec, auto &&...) {
      result = ec;
      done = true;
    });
    // One handler at a time: the stream's keep-alive timer is work too.
    const auto end = Clock::now() + std::max(limit, Clock::duration::zero());
    ioc_.restart();
    while (!done && ioc_.run_one_until(end) > 0) {
    }
    if (!done) {
      cancel();
      ioc_.restart();
      while (!done && ioc_.run_one() > 0) {
      }
      open_ = false;
      return beast::error::timeout;
    }
    return result;
  }

  [[noreturn]] void Lost(const beast::error_code &ec) {
    open_ = false;
    if (ec == beast::error::timeout)
      throw LineError("timeout", "no answer from the service in time", true);
    throw LineError("connection", "the connection to the service closed: " + ec.message(), true);
  }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  bool open_ = false;
  int64_t request_id_ = 0;
  Clock::time_point last_ = Clock::now(); // when the service was last heard
};

} // namespace

struct ServiceSession::Impl {
  Target target;
  std::string token;
  std::string unit;
  std::string url;
  std::unique_ptr<Connection> connection;
  bool simulated = false;
  std::string device; // the unit's device status, as the service last said

  ServiceStatus status; // as the service last told it
  bool changed = false; // a status event came since the last look

  void Track(const std::string &name, const json &payload) {
    if (name != "Common.StatusChangedEvent" || !payload.is_object()) return;
    const json common = payload.value("common", json());
    if (common.is_object() && common.value("device", json()).is_string()) device = common["device"];
    const json kavro = payload.value("kavro", json());
    status.device = device;
    status.reason = Text(kavro, "reason");
    status.detail = Text(kavro, "detail");
    const std::optional<hex::Bytes> state = hex::Parse(Text(kavro, "state"));
    status.state = state && state->size() == KV_STATE_SIZE ? *state : hex::Bytes();
    changed = true;
  }

  // The units the service's publisher names.
  std::vector<std::string> Units() {
    Connection publisher(target, kPrefix, token);
    const json m = publisher.Call("ServicePublisher.GetServices", json::object(),
                                  [](const std::string &, const json &) {});
    std::vector<std::string> units;
    const json payload = m.value("payload", json());
    const json services = payload.is_object() ? payload.value("services", json()) : json();
    if (!services.is_array()) throw OpenError("the service's publisher sent no list of services");
    for (const json &s : services)
      if (s.is_object() && s.contains("serviceURI") && s["serviceURI"].is_string())
        units.push_back(UnitOf(s["serviceURI"]));
    return units;
  }

  // Connects when not connected, and asks the unit's status.
  void Connect() {
    if (!connection || !connection->open()) {
      connection.reset();
      connection = std::make_unique<Connection>(target, kPrefix + unit, token);
    }
    const json m = connection->Call("Common.Status", json::object(),
                                    [this](const std::string &n, const json &p) { Track(n, p); });
    const json payload = m.value("payload", json::object());
    Track("Common.StatusChangedEvent", payload);
    const json kavro = payload.is_object() ? payload.value("kavro", json::object()) : json();
    simulated = kavro.is_object() && kavro.value("simulated", false);
  }
};

ServiceSession::ServiceSession(const Settings &s) : impl_(std::make_unique<Impl>()) {
  if (s.port_given) throw UsageError{"--service and --port: the service holds the port"};
  if (!s.baud.empty()) throw UsageError{"--service and --baud: the service sets the line's rate"};
  if (!s.sim_faults.empty())
    throw UsageError{"--sim-fault applies to the built-in simulated unit, not to --service"};
  if (s.address_given)
    throw UsageError{"--service and -a: the service talks to the unit at the address in its "
                     "configuration"};
  impl_->target = ParseTarget(s.service);
  impl_->token = ReadToken(s);
  std::vector<std::string> units;
  try {
    units = impl_->Units();
  } catch (const LineError &e) {
    throw OpenError(std::string(e.what()) + ": " + impl_->target.base + kPrefix);
  }
  if (impl_->target.unit) {
    if (std::find(units.begin(), units.end(), *impl_->target.unit) == units.end())
      throw UsageError{"the service at " + impl_->target.base + " has no unit '" +
                       *impl_->target.unit +
                       "'; its units: " + (units.empty() ? std::string("none") : Join(units))};
    impl_->unit = *impl_->target.unit;
  } else if (units.size() == 1) {
    impl_->unit = units[0];
  } else if (units.empty()) {
    throw OpenError("the service at " + impl_->target.base + " serves no unit");
  } else {
    throw UsageError{"the service at " + impl_->target.base + " serves several units (" +
                     Join(units) + "): name one, " + impl_->target.base + "/UNIT"};
  }
  impl_->url = impl_->target.base + kPrefix + impl_->unit;
  try {
    impl_->Connect();
  } catch (const LineError &e) {
    throw OpenError(std::string(e.what()) + ": " + impl_->url);
  }
}

ServiceSession::~ServiceSession() = default;

Outcome ServiceSession::Run(const commands::CommandRecord &cmd, const commands::CommandArgs &args,
                            bool indicator) {
  // A connection idle for long, or one closed under an ended watch, is made
  // anew; a failing one is the line lost.
  if (!impl_->connection || !impl_->connection->open() || impl_->connection->idle() > kIdleLimit) {
    try {
      impl_->connection.reset();
      impl_->Connect();
    } catch (const std::exception &e) {
      impl_->connection.reset();
      throw LineError("connection", std::string(e.what()) + ": " + impl_->url, true);
    }
  }
  if (!impl_->connection || !impl_->connection->open())
    throw LineError("connection", "not connected to the service at " + impl_->url, true);
  json payload = json::object();
  for (const commands::ParamSpec &p : commands::ParamsOf(cmd.param))
    payload[p.field] = commands::GetArg(args, p);
  Outcome o;
  o.command = &cmd;
  o.started = std::chrono::system_clock::now();
  const auto start = Clock::now();
  json m;
  WithWaitIndicator(indicator, [&] {
    m = impl_->connection->Call(
        cli::MessageName(cmd), payload,
        [this](const std::string &n, const json &p) { impl_->Track(n, p); });
  });
  o.took = Clock::now() - start;
  const json &h = m["header"];
  const json p = m.value("payload", json::object());
  if (!p.is_object() || !p.contains("result") || !p["result"].is_number_integer() ||
      p["result"] < INT32_MIN || p["result"] > INT32_MAX) {
    const std::string code = Text(h, "completionCode");
    const std::string why =
        Text(h, "errorDescription").empty() ? code : Text(h, "errorDescription");
    // The one completion without a unit's answer that means its port is gone.
    throw LineError(code.empty() ? "noResult" : code, "the service: " + why,
                    code == "deviceNotReady");
  }
  o.result = p["result"].get<int>();
  if (p.contains("trace") && p["trace"].is_array())
    for (const json &line : p["trace"])
      if (line.is_string()) o.trace += line.get<std::string>() + "\r\n";
  if (o.result == KV_OK && p.contains("data") && p["data"].is_string()) {
    const std::optional<hex::Bytes> bytes = hex::Parse(p["data"].get<std::string>());
    if (!bytes || bytes->size() != cmd.data_size)
      throw LineError("badMessage", "the service sent data that is not the command's", false);
    o.data = *bytes;
  }
  return o;
}

ServiceStatus ServiceSession::Status() {
  if (!impl_->connection || !impl_->connection->open())
    throw LineError("connection", "not connected to the service at " + impl_->url, true);
  impl_->Connect();
  impl_->changed = false;
  return impl_->status;
}

ServiceStatus ServiceSession::NextStatus() {
  if (!impl_->connection || !impl_->connection->open())
    throw LineError("connection", "not connected to the service at " + impl_->url, true);
  // An event that came with a command's answers is the next one.
  while (!impl_->changed)
    impl_->connection->NextEvent(
        [this](const std::string &n, const json &p) { impl_->Track(n, p); });
  impl_->changed = false;
  return impl_->status;
}

bool ServiceSession::simulated() const { return impl_->simulated; }

const std::string &ServiceSession::path() const { return impl_->url; }

bool ServiceSession::LineGone() const {
  return !impl_->connection || !impl_->connection->open() || impl_->device == "noDevice";
}

bool ServiceSession::Reopen() {
  try {
    impl_->Connect();
  } catch (const std::exception &) {
    impl_->connection.reset();
    return false;
  }
  // "starting" may be a port just opened whose unit has not been asked yet.
  return impl_->device != "noDevice";
}

} // namespace kavro::tool
