// How kavrod runs as a program of its system, one file per system
// (host_posix.cpp, host_win32.cpp): where its configuration lives by
// default, the built-in simulated unit, how it is asked to stop (signals;
// console control events or the service control manager), and on Windows
// the service mode and its installation.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace kavrod::host {

// The program's description in --help: what it serves, and what it does
// without --config on this system.
const char *Description();

// The system's own options (Windows: the service's), added to app.
struct HostOptions {
  bool install_service = false;
  bool uninstall_service = false;
  bool run_as_service = false;
};
void AddOptions(CLI::App &app, HostOptions &options);

// Where the configuration comes from without --config: "" for the embedded
// one. On Windows %ProgramData%\Kavro\kavrod.json, or nullopt with the
// advice printed when there is none (the program then exits 2).
std::optional<std::string> DefaultConfigPath();

// The built-in simulated units (one pseudo-terminal each, outliving the
// service) and the line to open for every configured unit. False, with the
// reason printed, when one cannot be had.
bool StartSimulatedUnits(const Config &config, std::vector<std::shared_ptr<void>> &sims,
                         std::vector<std::string> &lines);

// What the program tells its system as it runs, and how it hears that it
// is to stop. The serve function runs to its end in either mode.
class Session {
public:
  virtual ~Session() = default;
  // Calls stop (on the loop's thread) at the first stop request, with what
  // asked, e.g. {"signal": 15}; later requests do nothing but what the
  // system needs. The watch lasts as long as what this returns, which must
  // go before io does.
  [[nodiscard]] virtual std::shared_ptr<void>
  WatchStop(boost::asio::io_context &io, std::function<void(const nlohmann::json &cause)> stop) = 0;
  // Calls reload (on the loop's thread) at each request to read the
  // configuration again (SIGHUP); before WatchStop. Where the system has
  // no such request, nothing.
  virtual void WatchReload(std::function<void()> reload) { (void)reload; }
  // The program listens and serves.
  virtual void Running() {}
  // The stop has begun; it ends when serve returns.
  virtual void Stopping() {}
  // A short state for the system's view of the program ("2 units, 1 online").
  virtual void Status(const std::string &) {}
  // When the system watches the program, tells it the program is alive as
  // often as it asks, each time alive() (called on the loop's thread) says
  // so. The watch lasts as long as what this returns, which must go before
  // io does; nullptr when nobody watches.
  [[nodiscard]] virtual std::shared_ptr<void> WatchHealth(boost::asio::io_context &,
                                                          std::function<bool()>) {
    return nullptr;
  }
};
using Serve = std::function<int(Session &)>;

// Runs serve as the system runs programs: in the console, or (Windows,
// --service) under the service control manager; --install-service and
// --uninstall-service act and return. Returns the exit status.
int Run(const HostOptions &options, const std::string &config_path, const Serve &serve);

} // namespace kavrod::host
