// Reading the configuration as the command line names it, at the start
// and again at every reload (SIGHUP), and applying a new one to the
// running service.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "options.h"

namespace kavrod {

// What the service runs with: the checked configuration, its token, and
// the configuration's name in the log.
struct LoadedConfig {
  Config config;
  std::string token;
  std::string source; // a path, "the embedded configuration" or "the command line"
};

// Reads the file --config names (none when only --unit names the units;
// the embedded one without either), lays the command line's fields over it,
// checks it and loads its token. Returns the error, naming the source and
// the field, or "".
std::string ReadConfiguration(const Options &options, LoadedConfig &out);

// The warning a built-in simulated unit gets wherever it starts: it must
// not pass for a working kiosk.
void WarnIfSimulated(const UnitConfig &unit, const std::string &source);

class Server;
class Service;

// Reads the configuration again and applies it, one reload at a time; all
// on the network thread but the wait for the old lines' last commands.
// A configuration that does not read or check is refused whole and
// logged: the one in force stays. A new listen address takes a restart: it
// is warned of, and the rest applies. The units: see Service::Reconfigure;
// the clients of a removed unit are closed with 1001 (going away), those of
// a changed one with 1012 (service restart), each after its last
// completion. The security fields apply to the connections that come next.
class Reloader {
public:
  // current: what the service runs with, the server reading its
  // configuration from there; sims: the built-in simulated units, which
  // new ones join; port: the one bound, for the Host check; mqtt: a bridge
  // runs, which keeps the units it started with.
  Reloader(boost::asio::io_context &io, const Options &options, LoadedConfig &current,
           std::vector<std::shared_ptr<void>> &sims, Service &service, Server &server,
           uint16_t port, bool mqtt);
  ~Reloader();
  Reloader(const Reloader &) = delete;
  Reloader &operator=(const Reloader &) = delete;

  // A reload is asked for; one asked during another runs after it.
  void Request();
  // The service stops: no reload begins from now on.
  void Stop() { stopped_ = true; }

private:
  void Begin();
  void Done();

  boost::asio::io_context &io_;
  const Options &options_;
  LoadedConfig &current_;
  std::vector<std::shared_ptr<void>> &sims_;
  Service &service_;
  Server &server_;
  const uint16_t port_;
  const bool mqtt_;
  bool running_ = false;
  bool again_ = false;
  bool stopped_ = false;
  std::thread thread_; // waits for the old lines
};

} // namespace kavrod
