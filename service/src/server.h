// HTTP and WebSocket front end: the publisher and unit service endpoints,
// /healthz, /metrics and the embedded web page, behind the Host, Origin
// and token checks.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "log.h"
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

  // Sends a unit's unsolicited event to every client of its service; any
  // thread.
  void BroadcastUnsolicited(const std::string &unit, const std::string &name,
                            const nlohmann::json &payload);
  // The stop, in this order, on the network thread: stop accepting; stop
  // taking commands on every connection (what still comes in is dropped
  // unanswered); once the service has queued its last completions, close
  // every WebSocket after its queued messages are out.
  void StopAccepting();
  void StopReading();
  void CloseAll();
  size_t Sessions() const { return sessions_.size(); }
  // A reload, on the network thread: the clients of these units take no
  // command from now on (what comes in is dropped unanswered, as at a
  // stop); once the units' last completions are queued, CloseClients
  // closes them, each after what it is still sent, with code and reason.
  using Clients = std::vector<std::weak_ptr<WsSession>>;
  Clients SuspendClients(const std::set<std::string> &units);
  void CloseClients(const Clients &clients, uint16_t code, const std::string &reason);

  // Used by the sessions, on the network thread.
  Service &service() { return service_; }
  Metrics &metrics() { return metrics_; }
  const Security &security() const { return *security_; }
  log::Throttle &refusal_log() { return refusal_log_; }
  const Config &config() const { return config_; }
  void Register(const std::shared_ptr<WsSession> &s);
  void Unregister(const WsSession *s);
  // Logs a client dropped for not reading; at most one line a while, with
  // the count of those left out in between.
  void LogDropped(const std::string &remote, size_t queued_bytes);

  // One of the maxClients WebSocket slots, taken when an upgrade is let
  // through and given back when the Slot goes, whatever ends the session.
  class Slot {
  public:
    Slot() = default;
    explicit Slot(Server *server) : server_(server) {}
    Slot(Slot &&other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
    Slot &operator=(Slot &&other) noexcept {
      Release();
      server_ = std::exchange(other.server_, nullptr);
      return *this;
    }
    ~Slot() { Release(); }
    explicit operator bool() const { return server_ != nullptr; }
    void Release() {
      if (server_ != nullptr) --std::exchange(server_, nullptr)->slots_;
    }

  private:
    Server *server_ = nullptr;
  };
  // A free slot, or an empty Slot when all are taken. Network thread.
  Slot TakeSlot();

private:
  void OnAcceptFailed(const boost::system::error_code &ec);
  void ShedWaiting();

  boost::asio::io_context &io_;
  Service &service_;
  Metrics &metrics_;
  const Config &config_;
  std::unique_ptr<Security> security_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<const WsSession *, std::weak_ptr<WsSession>> sessions_;
  bool reading_stopped_ = false;
  bool closing_ = false;
  // Taken WebSocket slots, upgrading or open. Taken on the network thread;
  // a session's last owner, and so its release, may be another thread.
  std::atomic<size_t> slots_{0};
  size_t sessions_peak_ = 0; // since the memory was last handed back
  // Accept errors in a row, the wait before the next try, and the
  // connections closed unserved meanwhile for want of a descriptor.
  boost::asio::steady_timer accept_timer_;
  uint64_t accept_failures_ = 0;
  uint64_t accept_shed_ = 0;
  std::chrono::milliseconds accept_backoff_{0};
  int spare_fd_ = -1; // given up to accept and close when out of descriptors
  // Refusals: at most 10 lines a second; clients dropped for not reading:
  // one line in 10 s. Each counts what it held back.
  log::Throttle refusal_log_{10, std::chrono::seconds(1)};
  log::Throttle drop_log_{1, std::chrono::seconds(10)};
};

} // namespace kavrod
