// kavrod: the card units as a local device service. Serves each unit's
// commands as JSON messages over WebSocket, through the library's exported
// functions, with one worker per serial port.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <csignal>
#include <functional>
#include <iostream>
#include <thread>

#include "Kavro_DLL.h"
#include "command_line.h"
#include "config.h"
#include "files.h"
#include "log.h"
#include "metrics.h"
#include "mqtt_frontend.h"
#include "options.h"
#include "port/supported_rates.h"
#include "security.h"
#include "server.h"
#include "service.h"
#include "unit.h"

namespace {

constexpr int kExitConfig = 2;
constexpr auto kCloseGrace = std::chrono::seconds(3);
constexpr size_t kMaxConfigBytes = size_t{1024} * 1024;

namespace asio = boost::asio;

// Ends the loop once every WebSocket has closed, or at the deadline.
void StopWhenClosed(asio::io_context &io, kavrod::Server &server,
                    std::shared_ptr<asio::steady_timer> timer,
                    std::chrono::steady_clock::time_point deadline) {
  if (server.Sessions() == 0 || std::chrono::steady_clock::now() >= deadline) {
    io.stop();
    return;
  }
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait([&io, &server, timer, deadline](boost::system::error_code) {
    StopWhenClosed(io, server, timer, deadline);
  });
}

// Reads, overrides and checks the configuration and its token. Returns 0
// when the program goes on, or its exit code.
int ReadConfiguration(const kavrod::Options &options, kavrod::Config &config, std::string &token,
                      std::string &source) {
  source = options.config_path.empty() ? "the embedded configuration" : options.config_path;
  std::string text;
  if (options.config_path.empty()) {
    text = kavrod::DefaultConfigText();
  } else if (const std::string error = kavrod::ReadBoundedFile(options.config_path, kMaxConfigBytes,
                                                               "configuration file", text);
             !error.empty()) {
    std::cerr << "kavrod: " << error << "\n";
    return kExitConfig;
  }
  if (!options.listen.empty()) {
    // The override goes through the same checks as the file's own field.
    try {
      nlohmann::json j = nlohmann::json::parse(text);
      if (j.is_object()) j["listen"] = options.listen;
      text = j.dump();
    } catch (const nlohmann::json::exception &) {
      // Left to ParseConfig to report.
    }
  }
  std::string error;
  std::optional<kavrod::Config> parsed = kavrod::ParseConfig(text, error);
  if (!parsed) {
    std::cerr << "kavrod: " << source << ": " << error << "\n";
    return kExitConfig;
  }
  config = std::move(*parsed);
  config.source = options.config_path;
  if (!config.token_file.empty() && !kavrod::LoadToken(config.token_file, token, error)) {
    std::cerr << "kavrod: " << error << "\n";
    return kExitConfig;
  }
  return 0;
}

// What the program runs with, once read and checked.
struct Setup {
  kavrod::Config config;
  std::string token;
  std::string source; // names the configuration in the log
  kavro::service::MqttOptions mqtt;
  bool mqtt_enabled = false;
};

// Reads the command line into options. Returns the exit status when the
// program ends there (help, version, a bad option).
std::optional<int> ParseOptions(int argc, char **argv, kavrod::Options &options) {
  CLI::App app{"kavrod: card units as a local device service. Each unit is a WebSocket service "
               "at ws://HOST:PORT/xfs4iot/v1.0/<unit>, the publisher at /xfs4iot/v1.0/. Without "
               "--config it serves one built-in simulated unit, to try it out."};
  kavrod::AddOptions(app, options);
  kavro::cli::SetConventions(app, "kavrod");
  return kavro::cli::Parse(app, argc, argv);
}

void SetLogLevel(const kavrod::Options &options) {
  kavrod::log::Level log_level = kavrod::log::Level::Info;
  kavrod::log::ParseLevel(options.log_level, log_level);
  kavrod::log::SetLevel(log_level);
}

// The configuration, its token and the MQTT settings, checked. Returns 0
// when the program goes on, or its exit code.
int LoadConfiguration(const kavrod::Options &options, Setup &setup) {
  if (const int code = ReadConfiguration(options, setup.config, setup.token, setup.source))
    return code;
  if (const std::string error =
          kavrod::ResolveMqttOptions(setup.config, options, setup.mqtt, setup.mqtt_enabled);
      !error.empty()) {
    std::cerr << "kavrod: " << error << "\n";
    return kExitConfig;
  }
  if (setup.mqtt_enabled && !setup.mqtt.credentials_file.empty() &&
      kavrod::OthersMayAccess(setup.mqtt.credentials_file))
    kavrod::log::Warn("MQTT credentials file is readable by others",
                      {{"credentialsFile", setup.mqtt.credentials_file}});
  return 0;
}

// --check-config: a summary of what the service would run with.
int CheckConfig(const Setup &setup) {
  const kavrod::Config &config = setup.config;
  std::cout << "kavrod: " << setup.source << " is valid: " << config.units.size() << " unit(s) on "
            << config.UnitsByPort().size() << " port(s), listening on " << config.listen_host << ":"
            << config.listen_port << (setup.token.empty() ? "" : ", token required") << "\n";
  if (config.units.empty()) std::cout << "kavrod: " << kavrod::NoUnitsAdvice(config) << "\n";
  if (setup.mqtt_enabled)
    std::cout << "kavrod: reporting to " << setup.mqtt.url << " as site " << setup.mqtt.site
              << (setup.mqtt.accept_commands ? ", taking commands" : "") << "\n";
  return 0;
}

// Built-in simulated units, one pseudo-terminal each (they outlive the
// service), and the path to open for every configured unit. False when a
// pseudo-terminal cannot be had.
bool StartSimulatedUnits(const kavrod::Config &config,
                         std::vector<std::unique_ptr<kavro::sim::Unit>> &sims,
                         std::vector<std::string> &lines) {
  for (const kavrod::UnitConfig &u : config.units) {
    if (u.port != kavrod::kBuiltinSimPort) {
      lines.push_back(u.port);
      continue;
    }
    kavro::sim::Options o;
    o.model.address = u.address;
    o.model.enabled = true;
    // The unit hears only its own rate: the one the service opens its line at.
    if (const kavro::port::SupportedRate *r = kavro::port::FindSupportedRate(u.rate))
      o.model.rate_digit = r->digit;
    sims.push_back(kavro::sim::Unit::OnPty(o));
    if (!sims.back()) {
      std::cerr << "kavrod: cannot start a simulated unit: no pseudo-terminal\n";
      return false;
    }
    lines.push_back(sims.back()->path());
  }
  return true;
}

// Listens, and connects the front ends to the service: each takes commands
// through service.Submit and hears of status changes through a listener
// added here, before service.Start. Returns 0, or the exit code.
int StartFrontEnds(const Setup &setup, kavrod::Service &service, kavrod::Metrics &metrics,
                   kavrod::Server &server, asio::ip::tcp::endpoint &bound,
                   std::unique_ptr<kavrod::MqttFrontEnd> &mqtt) {
  const kavrod::Config &config = setup.config;
  try {
    bound = server.Listen(config.listen_host, config.listen_port);
  } catch (const boost::system::system_error &e) {
    std::cerr << "kavrod: cannot listen on " << config.listen_host << ":" << config.listen_port
              << ": " << e.code().message() << "\n";
    return kExitConfig;
  }
  server.SetSecurity(kavrod::Security(config, bound.port(), setup.token));
  service.OnUnsolicited(
      [&server](const std::string &unit, const std::string &name, const nlohmann::json &payload) {
        server.BroadcastUnsolicited(unit, name, payload);
      });
  if (setup.mqtt_enabled) {
    mqtt = std::make_unique<kavrod::MqttFrontEnd>(service, metrics, setup.mqtt);
    if (const std::string error = mqtt->Start(); !error.empty()) {
      std::cerr << "kavrod: " << error << "\n";
      return kExitConfig;
    }
  }
  return 0;
}

// The start's log lines: where it listens with what, and a warning for an
// empty service and for every simulated unit, neither of which may pass
// for a working kiosk.
void LogStart(const Setup &setup, const std::vector<std::string> &lines,
              const asio::ip::tcp::endpoint &bound) {
  const kavrod::Config &config = setup.config;
  char version[KV_VERSION_SIZE] = {};
  Kavro_GetSysVerion(nullptr, version);
  nlohmann::json units = nlohmann::json::array();
  for (size_t i = 0; i < config.units.size(); ++i)
    units.push_back({{"name", config.units[i].name},
                     {"port", config.units[i].port},
                     {"line", lines[i]},
                     {"address", config.units[i].address},
                     {"rate", config.units[i].rate}});
  const std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                      : bound.address().to_string();
  kavrod::log::Info("listening", {{"address", address + ":" + std::to_string(bound.port())},
                                  {"config", setup.source},
                                  {"library", version},
                                  {"token", !setup.token.empty()},
                                  {"units", units}});
  if (config.units.empty())
    kavrod::log::Warn("no units",
                      {{"config", setup.source}, {"advice", kavrod::NoUnitsAdvice(config)}});
  for (const kavrod::UnitConfig &u : config.units)
    if (u.port == kavrod::kBuiltinSimPort)
      kavrod::log::Warn("simulated unit: commands do not reach any hardware",
                        {{"unit", u.name}, {"config", setup.source}});
}

// Waits for the signals: SIGHUP is logged and ignored; the first SIGTERM
// or SIGINT calls stop, a later one nothing.
class SignalWatch {
public:
  SignalWatch(asio::signal_set &signals, std::function<void(int)> stop)
      : signals_(signals), stop_(std::move(stop)) {}

  void Wait() {
    signals_.async_wait([this](boost::system::error_code ec, int signo) {
      if (ec) return;
      Wait();
      if (signo == SIGHUP) {
        kavrod::log::Warn("SIGHUP ignored: kavrod does not reload its configuration; restart it "
                          "to apply a new one",
                          {{"signal", signo}});
        return;
      }
      if (stopping_) return;
      stopping_ = true;
      stop_(signo);
    });
  }

private:
  asio::signal_set &signals_;
  const std::function<void(int)> stop_;
  bool stopping_ = false;
};

// The first part of the stop, on the network thread: no new connection and
// no new command, so that from here on the set of acknowledged commands
// only shrinks. Waiting for the lines happens off the network thread (in
// stopper), which keeps sending the completions meanwhile. Every completion
// is posted before the close, which then waits for each connection's queue
// to go out; only a client that does not read within the grace loses what
// it was still sent. The loop ends once every connection has closed.
void BeginStop(int signo, asio::io_context &io, kavrod::Server &server, kavrod::Service &service,
               std::thread &stopper) {
  kavrod::log::Info("stopping", {{"signal", signo}});
  server.StopAccepting();
  server.StopReading();
  stopper = std::thread([&io, &server, &service] {
    service.Stop();
    asio::post(io, [&io, &server] {
      server.CloseAll();
      StopWhenClosed(io, server, std::make_shared<asio::steady_timer>(io),
                     std::chrono::steady_clock::now() + kCloseGrace);
    });
  });
}

// The rest of the stop, once the loop has ended: the lines, then MQTT, so
// that the service's last completions go out to the broker first.
void FinishStop(std::thread &stopper, kavrod::Service &service, kavrod::MqttFrontEnd *mqtt) {
  if (stopper.joinable()) stopper.join();
  service.Stop();
  if (mqtt) mqtt->Stop();
  kavrod::log::Info("stopped");
}

} // namespace

int main(int argc, char **argv) {
  kavrod::Options options;
  if (const std::optional<int> status = ParseOptions(argc, argv, options)) return *status;
  if (options.print_default_config) {
    std::cout << kavrod::PackagedConfigText() << "\n";
    return 0;
  }
  SetLogLevel(options);

  Setup setup;
  if (const int code = LoadConfiguration(options, setup)) return code;
  if (options.check_config) return CheckConfig(setup);

  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<kavro::sim::Unit>> sims;
  std::vector<std::string> lines;
  if (!StartSimulatedUnits(setup.config, sims, lines)) return kExitConfig;

  kavrod::Metrics metrics;
  kavrod::Service service(setup.config, lines, metrics);
  service.SetConfigSource(setup.source);
  // One thread runs it, but no concurrency hint of 1: with it, what the
  // service thread posts waits in a queue of that thread's own until its
  // handler returns, so a completion the port thread posts meanwhile went out
  // before its acknowledge. Without it every post takes one queue, in order.
  asio::io_context io;
  // Caught from here on, before the service says it is listening: SIGHUP
  // would otherwise end it the hard way.
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  kavrod::Server server(io, service, metrics, setup.config);
  asio::ip::tcp::endpoint bound;
  std::unique_ptr<kavrod::MqttFrontEnd> mqtt;
  if (const int code = StartFrontEnds(setup, service, metrics, server, bound, mqtt)) return code;
  LogStart(setup, lines, bound);
  service.Start();
  server.Accept();

  std::thread stopper;
  SignalWatch watch(signals, [&](int signo) { BeginStop(signo, io, server, service, stopper); });
  watch.Wait();
  io.run();
  FinishStop(stopper, service, mqtt.get());
  return 0;
}
