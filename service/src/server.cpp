#include "server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include "channel.h"
#include "http_routes.h"
#include "log.h"
#include "platform.h"

namespace kavrod {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = HttpRequest;
using Response = HttpResponse;

constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 4 * 1024;
constexpr auto kHttpTimeout = std::chrono::seconds(30);

// What a WebSocket client may be owed. Reading its messages stops while
// more than kReadHighWater bytes wait to go out to it and resumes once
// half of that is left, so that a burst of commands is answered at the
// pace the client reads the answers. Completions and events still come
// meanwhile: a queue past kQueueBudget, or one whose writes make no
// progress for kWriteStall while reading is stopped, belongs to a client
// that does not read, and it is dropped. Each message counts with
// kMessageOverhead for its queue entry and allocations. The socket's own
// send buffer is capped at kSocketSendBuffer (the kernel doubles it) rather
// than left to grow to megabytes for a client that never reads.
constexpr size_t kReadHighWater = 64 * 1024;
constexpr size_t kQueueBudget = 256 * 1024;
constexpr size_t kMessageOverhead = 128;
constexpr auto kWriteStall = std::chrono::seconds(5);
constexpr int kSocketSendBuffer = 64 * 1024;
constexpr auto kUpgradeTimeout = std::chrono::seconds(10); // the 101, and the close handshake

// Accept errors: the wait before the next try doubles from the first to
// the last while they persist.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffLast = std::chrono::milliseconds(1000);
constexpr int kShedPerRound = 256;
constexpr size_t kTrimAfterClients = 32;

std::string Remote(const tcp::socket &s) {
  beast::error_code ec;
  const tcp::endpoint e = s.remote_endpoint(ec);
  return ec ? "?" : e.address().to_string() + ":" + std::to_string(e.port());
}

} // namespace

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(Server &server, Server::Slot slot, tcp::socket socket, std::string unit,
            std::string base_uri, std::string remote)
      : server_(server), slot_(std::move(slot)), ws_(std::move(socket)),
        first_message_timer_(ws_.get_executor()), stall_timer_(ws_.get_executor()),
        unit_(std::move(unit)), base_uri_(std::move(base_uri)), remote_(std::move(remote)) {}

  void Start(Request req) {
    beast::get_lowest_layer(ws_).expires_never();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        asio::socket_base::send_buffer_size(kSocketSendBuffer), ignored);
    // Idle for pingMs: a ping; nothing from the client for pingMs more
    // (not even the pong): the connection is closed.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kUpgradeTimeout;
    timeouts.idle_timeout = 2 * std::chrono::milliseconds(server_.config().ping_ms);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type &res) { res.set(http::field::server, "kavrod"); }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) OnCloseFrame();
    });
    ws_.async_accept(req,
                     [self = shared_from_this()](beast::error_code ec) { self->OnAccept(ec); });
  }

  const std::string &unit() const { return unit_; }
  // On the server's thread, as the channel is made there.
  std::string EventVersion(const std::string &name) const {
    return channel_ ? channel_->EventVersion(name) : std::string(kDefaultVersion);
  }

  // Any thread.
  void Send(std::string text) {
    asio::post(ws_.get_executor(),
               [weak = weak_from_this(), m = std::make_shared<const std::string>(std::move(text))] {
                 if (auto self = weak.lock()) self->Queue(m);
               });
  }

  // From now on messages that come in are read and dropped unanswered: a
  // command that got no acknowledge was not taken. Reading goes on so that
  // the client's close frame is seen and a client blocked on sending can
  // still take what it is sent.
  void StopReading() { reading_stopped_ = true; }

  // Closes once the queued messages are out: 1001 (going away) unless
  // told otherwise.
  void Close(uint16_t code = websocket::close_code::going_away, std::string reason = "") {
    if (closing_) return;
    close_code_ = code;
    close_text_ = std::move(reason);
    closing_ = true;
    if (!writing_ && queue_.empty()) CloseNow();
  }

private:
  void OnAccept(beast::error_code ec) {
    if (ec) {
      log::Debug("websocket handshake failed", {{"remote", remote_}, {"error", ec.message()}});
      return;
    }
    auto self = shared_from_this();
    server_.Register(self);
    registered_ = true;
    // A client that has said nothing by then holds a slot for nothing.
    first_message_timer_.expires_after(
        std::chrono::milliseconds(server_.config().first_message_ms));
    first_message_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->finished_ || s->heard_) return;
      log::Info("client dropped: no message", {{"remote", s->remote_}});
      s->Cut("no message");
    });
    std::weak_ptr<WsSession> weak = self;
    channel_ =
        std::make_unique<Channel>(server_.service(), unit_, base_uri_, [weak](std::string text) {
          if (auto s = weak.lock()) s->Send(std::move(text));
        });
    log::Info("client connected",
              {{"remote", remote_}, {"service", unit_.empty() ? "publisher" : unit_}});
    Read();
  }

  void Read() {
    ws_.async_read(buffer_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Finish(ec == websocket::error::closed ? "closed" : ec.message());
      return;
    }
    if (!heard_) {
      heard_ = true;
      first_message_timer_.cancel();
    }
    if (reading_stopped_) {
      // Dropped unanswered.
    } else if (ws_.got_text()) {
      const auto data = buffer_.cdata();
      channel_->OnText(std::string_view(static_cast<const char *>(data.data()), data.size()));
    } else {
      channel_->OnBinary();
    }
    buffer_.consume(buffer_.size());
    // A message far larger than usual leaves its room behind: give it back.
    if (buffer_.capacity() > kReadBufferKept) buffer_.shrink_to_fit();
    if (queued_bytes_ > kReadHighWater) {
      PauseReading();
      return;
    }
    Read();
  }

  // Beast echoes the code of a close frame it accepts, and it accepts every
  // code from 5000 up, which no endpoint may send: fail the connection as a
  // protocol error instead.
  void OnCloseFrame() {
    const uint16_t code = ws_.reason().code;
    if (code < 5000 || close_sent_) return;
    log::Debug("invalid close code", {{"remote", remote_}, {"code", code}});
    close_sent_ = true;
    if (writing_) {
      // The close frame cannot overtake the message being written.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    // Takes the write side now, so the read in progress does not echo.
    ws_.async_close(websocket::close_code::protocol_error,
                    [self = shared_from_this()](beast::error_code) {});
  }

  void PauseReading() {
    reading_paused_ = true;
    last_write_ = std::chrono::steady_clock::now();
    WatchStall();
  }

  // While reading is stopped, the writes must go on.
  void WatchStall() {
    stall_timer_.expires_at(last_write_ + kWriteStall);
    stall_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->finished_ || !s->reading_paused_) return;
      if (std::chrono::steady_clock::now() - s->last_write_ >= kWriteStall)
        s->Drop();
      else
        s->WatchStall();
    });
  }

  void Queue(const std::shared_ptr<const std::string> &m) {
    if (finished_ || close_sent_) return;
    const size_t cost = m->size() + kMessageOverhead;
    if (queued_bytes_ + cost > kQueueBudget) {
      Drop();
      return;
    }
    queue_.push_back(m);
    queued_bytes_ += cost;
    if (!writing_) Write();
  }

  // It does not read what it is sent: drop it rather than hold memory.
  void Drop() {
    server_.LogDropped(remote_, queued_bytes_);
    server_.metrics().ClientDropped();
    Cut("dropped");
  }

  void Cut(const std::string &why) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    Finish(why);
  }

  void Write() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(
        asio::buffer(*queue_.front()),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    writing_ = false;
    if (finished_) {
      queue_.clear();
      return;
    }
    if (ec) {
      Finish(ec.message());
      return;
    }
    queued_bytes_ -= queue_.front()->size() + kMessageOverhead;
    queue_.pop_front();
    last_write_ = std::chrono::steady_clock::now();
    if (reading_paused_ && queued_bytes_ <= kReadHighWater / 2) {
      reading_paused_ = false;
      stall_timer_.cancel();
      Read();
    }
    if (!queue_.empty())
      Write();
    else if (closing_)
      CloseNow();
  }

  void CloseNow() {
    if (close_sent_ || finished_) return;
    close_sent_ = true;
    // With reading stopped no read ends the session when the close is done.
    websocket::close_reason why(close_code_);
    why.reason.assign(
        close_text_.data(),
        std::min(close_text_.size(), size_t{websocket::reason_string::static_capacity}));
    ws_.async_close(why,
                    [self = shared_from_this()](beast::error_code) { self->Finish("closed"); });
  }

  void Finish(const std::string &why) {
    if (finished_) return;
    finished_ = true;
    // A write in flight still reads the front message.
    queue_.erase(writing_ ? queue_.begin() + 1 : queue_.begin(), queue_.end());
    queue_.shrink_to_fit();
    first_message_timer_.cancel();
    stall_timer_.cancel();
    slot_.Release();
    if (channel_) channel_->Close();
    if (registered_) {
      server_.Unregister(this);
      log::Info("client disconnected", {{"remote", remote_}, {"reason", why}});
    }
  }

  static constexpr size_t kReadBufferKept = 16 * 1024;

  Server &server_;
  Server::Slot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer first_message_timer_;
  asio::steady_timer stall_timer_;
  std::chrono::steady_clock::time_point last_write_{};
  beast::flat_buffer buffer_;
  const std::string unit_;
  const std::string base_uri_;
  const std::string remote_;
  std::unique_ptr<Channel> channel_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_bytes_ = 0; // with kMessageOverhead for each
  bool writing_ = false;
  bool reading_stopped_ = false;
  bool reading_paused_ = false;
  bool heard_ = false; // a first message came
  bool closing_ = false;
  uint16_t close_code_ = websocket::close_code::going_away;
  std::string close_text_;
  bool close_sent_ = false;
  bool finished_ = false;
  bool registered_ = false;
};

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(Server &server, tcp::socket socket)
      : server_(server), remote_(Remote(socket)), stream_(std::move(socket)) {}

  void Start() { Read(); }

private:
  void Read() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kHttpTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
    if (ec) {
      if (ec != beast::error::timeout && ec != asio::error::operation_aborted) {
        // Oversized or malformed: answer once, then close.
        log::Debug("bad http request", {{"remote", remote_}, {"error", ec.message()}});
        Reply(TextResponse(http::status::bad_request, "bad request\n", false, host_), false);
      }
      return;
    }
    Handle(parser_->release());
  }

  void Refuse(HttpRefusal refusal) {
    server_.metrics().RequestRejected(refusal.reason);
    // Every refusal is counted; a flood of them is not all logged.
    if (uint64_t skipped = 0; server_.refusal_log().Allow(skipped)) {
      if (skipped > 0)
        log::Warn(std::to_string(skipped) + " more refusals not logged", {{"count", skipped}});
      log::Warn("request refused", {{"remote", remote_},
                                    {"path", LoggedPath(refusal.path)},
                                    {"pathLength", refusal.path.size()},
                                    {"reason", refusal.reason}});
    }
    Reply(std::move(refusal.response), false);
  }

  void Handle(Request req) {
    HttpRoute route = RouteRequest(
        req, {server_.security(), server_.service(), server_.metrics(), server_.config()});
    host_ = std::move(route.host);
    if (auto *reply = std::get_if<HttpReply>(&route.action))
      return Reply(std::move(reply->response), reply->keep_alive);
    if (auto *refusal = std::get_if<HttpRefusal>(&route.action)) return Refuse(std::move(*refusal));
    auto &upgrade = std::get<WsUpgrade>(route.action);
    Server::Slot slot = server_.TakeSlot();
    if (!slot) return Refuse(std::move(upgrade.no_slot));
    stream_.expires_never();
    std::make_shared<WsSession>(server_, std::move(slot), stream_.release_socket(),
                                std::move(upgrade.unit), std::move(upgrade.base_uri), remote_)
        ->Start(std::move(req));
  }

  void Reply(Response res, bool keep_alive) {
    auto shared = std::make_shared<Response>(std::move(res));
    stream_.expires_after(kHttpTimeout);
    http::async_write(
        stream_, *shared,
        [self = shared_from_this(), shared, keep_alive](beast::error_code ec, size_t) {
          if (ec || !keep_alive) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            return;
          }
          self->Read();
        });
  }

  Server &server_;
  const std::string remote_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string host_; // the request's Host, once checked
};

} // namespace

Server::Server(asio::io_context &io, Service &service, Metrics &metrics, const Config &config)
    : io_(io), service_(service), metrics_(metrics), config_(config), acceptor_(io),
      accept_timer_(io) {}

Server::~Server() { platform::ReleaseDescriptor(spare_fd_); }

tcp::endpoint Server::Listen(const std::string &address, uint16_t port) {
  const tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  acceptor_.non_blocking(true);
  spare_fd_ = platform::ReserveDescriptor();
  return acceptor_.local_endpoint();
}

void Server::SetSecurity(Security security) {
  security_ = std::make_unique<Security>(std::move(security));
}

void Server::Accept() {
  acceptor_.async_accept(io_, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) return OnAcceptFailed(ec);
    if (accept_failures_ > 0) {
      log::Info("accepting again",
                {{"failures", accept_failures_}, {"closedUnserved", accept_shed_}});
      accept_failures_ = accept_shed_ = 0;
      accept_backoff_ = {};
    }
    // Small messages in quick succession (an acknowledge, then its
    // completion): without this, Nagle's algorithm holds the second one
    // until the client's delayed ACK.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<HttpSession>(*this, std::move(socket))->Start();
    Accept();
  });
}

// An accept error mostly persists for a while (no descriptors left): trying
// again at once would spin and flood the log. One line when it starts, one
// when accepting works again; waits in between.
void Server::OnAcceptFailed(const beast::error_code &ec) {
  if (accept_failures_++ == 0) log::Warn("accept failing", {{"error", ec.message()}});
  if (ec.category() == beast::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE))
    ShedWaiting();
  accept_backoff_ =
      accept_backoff_.count() == 0
          ? kAcceptBackoffFirst
          : std::min<std::chrono::milliseconds>(2 * accept_backoff_, kAcceptBackoffLast);
  accept_timer_.expires_after(accept_backoff_);
  accept_timer_.async_wait([this](beast::error_code wait_ec) {
    if (wait_ec || !acceptor_.is_open()) return;
    Accept();
  });
}

// Out of descriptors, the connections waiting to be accepted can be neither
// served nor refused, and their clients would hang. The spare descriptor
// makes room to accept each and close it at once.
void Server::ShedWaiting() {
  if (spare_fd_ < 0) return;
  platform::ReleaseDescriptor(spare_fd_);
  for (int i = 0; i < kShedPerRound; ++i) {
    if (!platform::AcceptAndClose(acceptor_.native_handle())) break;
    ++accept_shed_;
  }
  spare_fd_ = platform::ReserveDescriptor();
}

Server::Slot Server::TakeSlot() {
  if (slots_ >= config_.max_clients) return Slot();
  ++slots_;
  return Slot(this);
}

void Server::LogDropped(const std::string &remote, size_t queued_bytes) {
  uint64_t skipped = 0;
  if (!drop_log_.Allow(skipped)) return;
  nlohmann::json fields = {{"remote", remote}, {"queuedBytes", queued_bytes}};
  if (skipped > 0) fields["alsoDroppedBefore"] = skipped;
  log::Warn("client dropped: not reading", fields);
}

void Server::StopAccepting() {
  beast::error_code ignored;
  acceptor_.close(ignored);
  accept_timer_.cancel();
}

void Server::StopReading() {
  reading_stopped_ = true;
  for (auto &[key, weak] : sessions_)
    if (auto s = weak.lock()) s->StopReading();
}

void Server::CloseAll() {
  closing_ = true;
  std::vector<std::shared_ptr<WsSession>> live;
  for (auto &[key, weak] : sessions_)
    if (auto s = weak.lock()) live.push_back(s);
  for (auto &s : live)
    s->Close();
}

Server::Clients Server::SuspendClients(const std::set<std::string> &units) {
  Clients clients;
  for (auto &[key, weak] : sessions_)
    if (auto s = weak.lock(); s && !s->unit().empty() && units.count(s->unit())) {
      s->StopReading();
      clients.push_back(weak);
    }
  return clients;
}

void Server::CloseClients(const Clients &clients, uint16_t code, const std::string &reason) {
  for (const auto &weak : clients)
    if (auto s = weak.lock()) s->Close(code, reason);
}

void Server::Register(const std::shared_ptr<WsSession> &s) {
  sessions_[s.get()] = s;
  sessions_peak_ = std::max(sessions_peak_, sessions_.size());
  metrics_.ClientConnected();
  // A handshake that finishes while the service stops: the connection
  // takes no command and closes with the others.
  if (reading_stopped_) s->StopReading();
  if (closing_) s->Close();
}

void Server::Unregister(const WsSession *s) {
  if (sessions_.erase(s)) metrics_.ClientDisconnected();
  // Half of many clients have left: the allocator keeps what their queues
  // and buffers freed unless asked to give it back.
  if (sessions_peak_ >= kTrimAfterClients && sessions_.size() <= sessions_peak_ / 2) {
    platform::TrimHeap();
    sessions_peak_ = sessions_.size();
  }
}

void Server::BroadcastUnsolicited(const std::string &unit, const std::string &name,
                                  const nlohmann::json &payload) {
  asio::post(io_, [this, unit, name, payload] {
    // In the version each client chose, each version's text made once.
    std::map<std::string, std::string> texts;
    for (auto &[key, weak] : sessions_) {
      auto session = weak.lock();
      if (!session || session->unit() != unit) continue;
      const std::string version = session->EventVersion(name);
      auto text = texts.find(version);
      if (text == texts.end())
        text = texts.emplace(version, MessageText(EventEnvelope(name, payload, version))).first;
      session->Send(text->second);
    }
  });
}

} // namespace kavrod
