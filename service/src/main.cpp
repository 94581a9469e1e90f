// kavrod: the card units as a local device service. Serves each unit's
// commands as JSON messages over WebSocket, through the library's exported
// functions, with one worker per serial port.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <iostream>
#include <thread>

#include "Kavro_DLL.h"
#include "command_line.h"
#include "config.h"
#include "files.h"
#include "host.h"
#include "log.h"
#include "metrics.h"
#ifdef KAVROD_MQTT
#include "mqtt_frontend.h"
#endif
#include "options.h"
#include "reload.h"
#include "security.h"
#include "server.h"
#include "service.h"

namespace {

constexpr int kExitConfig = 2;
constexpr auto kCloseGrace = std::chrono::seconds(3);
// A port worker is stuck once one step has lasted this long: one exchange
// with a unit ends within three waits of 8 s and the port's read time-outs,
// and a wait for a card is many short steps.
constexpr auto kStuckAfter = std::chrono::seconds(60);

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

// What the program runs with, once read and checked; a reload replaces
// the configuration's part.
struct Setup : kavrod::LoadedConfig {
#ifdef KAVROD_MQTT
  kavro::service::MqttOptions mqtt;
  bool mqtt_enabled = false;
#endif
};

// Reads the command line into options. Returns the exit status when the
// program ends there (help, version, a bad option).
std::optional<int> ParseOptions(int argc, char **argv, kavrod::Options &options,
                                kavrod::host::HostOptions &host_options) {
  CLI::App app{kavrod::host::Description()};
  kavrod::AddOptions(app, options);
  kavrod::host::AddOptions(app, host_options);
  kavro::cli::SetConventions(app, "kavrod");
  return kavro::cli::Parse(app, argc, argv);
}

void SetLogLevel(const kavrod::Options &options) {
  kavrod::log::Level log_level = kavrod::log::Level::Info;
  kavrod::log::ParseLevel(options.log_level, log_level);
  kavrod::log::SetLevel(log_level);
  kavrod::log::Format log_format = kavrod::log::Format::Auto;
  kavrod::log::ParseFormat(options.log_format, log_format);
  kavrod::log::SetFormat(log_format);
}

// The configuration, its token and the MQTT settings, checked. Returns 0
// when the program goes on, or its exit code.
int LoadConfiguration(const kavrod::Options &options, Setup &setup) {
  if (const std::string error = kavrod::ReadConfiguration(options, setup); !error.empty()) {
    std::cerr << "kavrod: " << error << "\n";
    return kExitConfig;
  }
#ifdef KAVROD_MQTT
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
#else
  if (!setup.config.mqtt.url.empty()) {
    std::cerr << "kavrod: " << setup.source
              << ": mqtt: the MQTT bridge is not in this build of kavrod\n";
    return kExitConfig;
  }
#endif
  return 0;
}

// --check-config: a summary of what the service would run with.
int CheckConfig(const Setup &setup) {
  const kavrod::Config &config = setup.config;
  std::cout << "kavrod: " << setup.source << " is valid: " << config.units.size() << " unit(s) on "
            << config.UnitsByPort().size() << " port(s), listening on " << config.listen_host << ":"
            << config.listen_port << (setup.token.empty() ? "" : ", token required") << "\n";
  if (config.units.empty()) std::cout << "kavrod: " << kavrod::NoUnitsAdvice(config) << "\n";
#ifdef KAVROD_MQTT
  if (setup.mqtt_enabled)
    std::cout << "kavrod: reporting to " << setup.mqtt.url << " as site " << setup.mqtt.site
              << (setup.mqtt.accept_commands ? ", taking commands" : "") << "\n";
#endif
  return 0;
}

// Listens, and connects the front ends to the service: each takes commands
// through service.Submit and hears of status changes through a listener
// added here, before service.Start. Returns 0, or the exit code.
#ifdef KAVROD_MQTT
using MqttFrontEnd = kavrod::MqttFrontEnd;
#else
struct MqttFrontEnd {
  void Stop() {}
};
#endif

int StartFrontEnds(const Setup &setup, kavrod::Service &service, kavrod::Metrics &metrics,
                   kavrod::Server &server, asio::ip::tcp::endpoint &bound,
                   std::unique_ptr<MqttFrontEnd> &mqtt) {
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
#ifdef KAVROD_MQTT
  if (setup.mqtt_enabled) {
    mqtt = std::make_unique<MqttFrontEnd>(service, metrics, setup.mqtt);
    if (const std::string error = mqtt->Start(); !error.empty()) {
      std::cerr << "kavrod: " << error << "\n";
      return kExitConfig;
    }
  }
#else
  (void)metrics;
  (void)mqtt;
#endif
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
    kavrod::WarnIfSimulated(u, setup.source);
}

// The first part of the stop, on the network thread: no new connection and
// no new command, so that from here on the set of acknowledged commands
// only shrinks. Waiting for the lines happens off the network thread (in
// stopper), which keeps sending the completions meanwhile. Every completion
// is posted before the close, which then waits for each connection's queue
// to go out; only a client that does not read within the grace loses what
// it was still sent. The loop ends once every connection has closed.
void BeginStop(const nlohmann::json &cause, asio::io_context &io, kavrod::Server &server,
               kavrod::Service &service, std::thread &stopper) {
  kavrod::log::Info("stopping", cause);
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
void FinishStop(std::thread &stopper, kavrod::Service &service, MqttFrontEnd *mqtt) {
  if (stopper.joinable()) stopper.join();
  service.Stop();
  if (mqtt) mqtt->Stop();
  kavrod::log::Info("stopped");
}

// The state systemd shows: "2 units, 1 online", and "stopping" (which
// Session::Stopping says) from the stop on.
constexpr char kStoppingStatus[] = "stopping";
std::string StatusLine(const std::vector<kavrod::UnitSnapshot> &units) {
  size_t online = 0;
  for (const kavrod::UnitSnapshot &u : units)
    online += u.device == kavrod::Device::Online ? 1 : 0;
  return std::to_string(units.size()) + (units.size() == 1 ? " unit, " : " units, ") +
         std::to_string(online) + " online";
}

// The watchdog's question, on the network thread (whose hang ends the
// answers too): is every port worker turning? A stuck one is logged once.
std::function<bool()> WorkersTurning(const kavrod::Service &service) {
  auto told = std::make_shared<bool>(false);
  return [&service, told] {
    const std::vector<std::string> stuck = service.StuckLines(kStuckAfter);
    if (!stuck.empty() && !*told)
      kavrod::log::Error("port worker stuck: the watchdog is no longer told the service is alive",
                         {{"lines", stuck}, {"stuckAfterSeconds", kStuckAfter.count()}});
    *told = !stuck.empty();
    return stuck.empty();
  };
}

// Runs the service with its configuration until it is asked to stop.
int Serve(const kavrod::Options &options, kavrod::host::Session &session) {
  Setup setup;
  if (const int code = LoadConfiguration(options, setup)) return code;

  std::vector<std::shared_ptr<void>> sims;
  std::vector<std::string> lines;
  if (!kavrod::host::StartSimulatedUnits(setup.config, sims, lines)) return kExitConfig;

  kavrod::Metrics metrics;
  kavrod::Service service(setup.config, lines, metrics);
  service.SetConfigSource(setup.source);
  // One thread runs it, but no concurrency hint of 1: with it, what the
  // service thread posts waits in a queue of that thread's own until its
  // handler returns, so a completion the port thread posts meanwhile went out
  // before its acknowledge. Without it every post takes one queue, in order.
  asio::io_context io;
  kavrod::Server server(io, service, metrics, setup.config);
  std::thread stopper;
  std::string status;                         // systemd's state line, as last sent
  std::unique_ptr<kavrod::Reloader> reloader; // once the front ends run
  session.WatchReload([&reloader] {
    if (reloader) reloader->Request();
  });
  // Stop requests are heard from here on, before the service says it is listening.
  const std::shared_ptr<void> watch = session.WatchStop(io, [&](const nlohmann::json &cause) {
    status = kStoppingStatus;
    if (reloader) reloader->Stop();
    session.Stopping();
    BeginStop(cause, io, server, service, stopper);
  });
  asio::ip::tcp::endpoint bound;
  std::unique_ptr<MqttFrontEnd> mqtt;
  if (const int code = StartFrontEnds(setup, service, metrics, server, bound, mqtt)) return code;
  reloader = std::make_unique<kavrod::Reloader>(io, options, setup, sims, service, server,
                                                bound.port(), mqtt != nullptr);
  LogStart(setup, lines, bound);
  // What systemd shows of the service, kept current on the network thread
  // until the stop begins.
  const auto show_status = [&session, &service, &status] {
    if (status == kStoppingStatus) return;
    const std::string now = StatusLine(service.Snapshots());
    if (now != status) session.Status(status = now);
  };
  service.OnStatusChanged(
      [&io, show_status](const kavrod::UnitSnapshot &) { asio::post(io, show_status); });
  service.Start();
  server.Accept();
  show_status();
  session.Running();
  const std::shared_ptr<void> watchdog = session.WatchHealth(io, WorkersTurning(service));
  io.run();
  FinishStop(stopper, service, mqtt.get());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  kavrod::Options options;
  kavrod::host::HostOptions host_options;
  if (const std::optional<int> status = ParseOptions(argc, argv, options, host_options))
    return *status;
  if (options.print_default_config) {
    std::cout << kavrod::PackagedConfigText() << "\n";
    return 0;
  }
  SetLogLevel(options);
  // Installing takes the default path as it is; removing needs none.
  // Units named on the command line need no file.
  if (options.config_path.empty() && options.units.empty() && !host_options.install_service &&
      !host_options.uninstall_service) {
    const std::optional<std::string> path = kavrod::host::DefaultConfigPath();
    if (!path) return kExitConfig;
    options.config_path = *path;
  }
  if (options.check_config) {
    Setup setup;
    if (const int code = LoadConfiguration(options, setup)) return code;
    return CheckConfig(setup);
  }
  return kavrod::host::Run(
      host_options, options.config_path,
      [&options](kavrod::host::Session &session) { return Serve(options, session); });
}
