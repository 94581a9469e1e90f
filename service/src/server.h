// HTTP and WebSocket front end: the publisher and unit service endpoints,
// /healthz, /metrics and the embedded web page, behind the Host, Origin
// and token checks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config.h"
#include "metrics.h"
#include "security.h"
#include "service.h"

namespace kavrod {

class WsSession;

class Server {
public:
  Server(boost::asio::io_context &io, Service &service, Metrics &metrics, const Config &config);
  ~Server();

  // Binds and listens; returns the bound endpoint. Throws on failure.
  boost::asio::ip::tcp::endpoint Listen(const std::string &address, uint16_t port);
  // Needs the bound port for the Host check: call after Listen.
  void SetSecurity(Security security);
  void Accept();

  // Sends a unit's Common.StatusChangedEvent to its clients; any thread.
  void BroadcastStatus(const UnitSnapshot &s);
  // The stop, in this order, on the network thread: stop accepting; stop
  // taking commands on every connection (what still comes in is dropped
  // unanswered); once the service has queued its last completions, close
  // every WebSocket after its queued messages are out.
  void StopAccepting();
  void StopReading();
  void CloseAll();
  size_t Sessions() const { return sessions_.size(); }

  // Used by the sessions, on the network thread.
  Service &service() { return service_; }
  Metrics &metrics() { return metrics_; }
  const Security &security() const { return *security_; }
  const Config &config() const { return config_; }
  void Register(const std::shared_ptr<WsSession> &s);
  void Unregister(const WsSession *s);
  bool Full() const { return sessions_.size() >= config_.max_clients; }

private:
  void OnAccept(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context &io_;
  Service &service_;
  Metrics &metrics_;
  const Config &config_;
  std::unique_ptr<Security> security_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<const WsSession *, std::weak_ptr<WsSession>> sessions_;
  bool reading_stopped_ = false;
  bool closing_ = false;
};

} // namespace kavrod
