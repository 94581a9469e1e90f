#include "host.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include "log.h"
#include "port/supported_rates.h"
#include "unit.h"

namespace kavrod::host {
namespace {

namespace asio = boost::asio;

// Waits for the signals: SIGHUP calls reload; the first SIGTERM or SIGINT
// calls stop, a later one nothing. Caught from the moment it is made,
// before the service says it is listening: SIGHUP would otherwise end it
// the hard way.
class SignalWatch {
public:
  SignalWatch(asio::io_context &io, std::function<void(const nlohmann::json &)> stop,
              std::function<void()> reload)
      : signals_(io, SIGTERM, SIGINT, SIGHUP), stop_(std::move(stop)), reload_(std::move(reload)) {
    Wait();
  }

private:
  void Wait() {
    signals_.async_wait([this](boost::system::error_code ec, int signo) {
      if (ec) return;
      Wait();
      if (signo == SIGHUP) {
        if (!stopping_ && reload_) reload_();
        return;
      }
      if (stopping_) return;
      stopping_ = true;
      stop_({{"signal", signo}});
    });
  }

  asio::signal_set signals_;
  const std::function<void(const nlohmann::json &)> stop_;
  const std::function<void()> reload_;
  bool stopping_ = false;
};

// Tells systemd's watchdog the program is alive at half the interval it
// asked for, from the loop that would hang, each time alive() agrees.
class Watchdog {
public:
  Watchdog(asio::io_context &io, std::chrono::microseconds interval, std::function<bool()> alive)
      : timer_(io), period_(std::max<std::chrono::microseconds>(interval / 2, kShortestPeriod)),
        alive_(std::move(alive)) {
    Tick();
  }

private:
  // A mistaken interval of a few microseconds would spin the loop.
  static constexpr std::chrono::microseconds kShortestPeriod = std::chrono::milliseconds(50);

  void Tick() {
    if (alive_()) sd_notify(0, "WATCHDOG=1");
    timer_.expires_after(period_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  asio::steady_timer timer_;
  const std::chrono::microseconds period_;
  const std::function<bool()> alive_;
};

// Stops on signals; tells systemd (NOTIFY_SOCKET) of readiness, the stop
// and the state, and feeds its watchdog when it has one. Without
// NOTIFY_SOCKET the notifications do nothing.
class SignalSession final : public Session {
public:
  std::shared_ptr<void> WatchStop(asio::io_context &io,
                                  std::function<void(const nlohmann::json &)> stop) override {
    return std::make_shared<SignalWatch>(io, std::move(stop), reload_);
  }
  void Running() override { sd_notify(0, "READY=1"); }
  void Stopping() override { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }
  void Status(const std::string &text) override { sd_notify(0, ("STATUS=" + text).c_str()); }
  std::shared_ptr<void> WatchHealth(asio::io_context &io, std::function<bool()> alive) override {
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return nullptr;
    log::Info("watchdog", {{"intervalMs", usec / 1000}});
    return std::make_shared<Watchdog>(io, std::chrono::microseconds(usec), std::move(alive));
  }
  void WatchReload(std::function<void()> reload) override { reload_ = std::move(reload); }

private:
  std::function<void()> reload_;
};

} // namespace

const char *Description() {
  return "kavrod: card units as a local device service. Each unit is a WebSocket service at "
         "ws://HOST:PORT/xfs4iot/v1.0/<unit>, the publisher at /xfs4iot/v1.0/. Without --config or "
         "--unit "
         "it serves one built-in simulated unit, to try it out.";
}

void AddOptions(CLI::App &, HostOptions &) {}

std::optional<std::string> DefaultConfigPath() { return std::string(); }

bool StartSimulatedUnits(const Config &config, std::vector<std::shared_ptr<void>> &sims,
                         std::vector<std::string> &lines) {
  for (const UnitConfig &u : config.units) {
    if (u.port != kBuiltinSimPort) {
      lines.push_back(u.port);
      continue;
    }
    kavro::sim::Options o;
    o.model.address = u.address;
    o.model.enabled = true;
    // The unit hears only its own rate: the one the service opens its line at.
    if (const kavro::port::SupportedRate *r = kavro::port::FindSupportedRate(u.rate))
      o.model.rate_digit = r->digit;
    std::shared_ptr<kavro::sim::Unit> unit = kavro::sim::Unit::OnPty(o);
    if (!unit) {
      std::cerr << "kavrod: cannot start a simulated unit: no pseudo-terminal\n";
      return false;
    }
    lines.push_back(unit->path());
    sims.push_back(std::move(unit));
  }
  return true;
}

int Run(const HostOptions &, const std::string &, const Serve &serve) {
  std::signal(SIGPIPE, SIG_IGN);
  SignalSession session;
  return serve(session);
}

} // namespace kavrod::host
