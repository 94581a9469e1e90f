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
int LoadConfiguration(const kavrod::Options &options, kavrod::Config &config, std::string &token,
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

} // namespace

int main(int argc, char **argv) {
  CLI::App app{"kavrod: card units as a local device service. Each unit is a WebSocket service "
               "at ws://HOST:PORT/xfs4iot/v1.0/<unit>, the publisher at /xfs4iot/v1.0/. Without "
               "--config it serves one built-in simulated unit, to try it out."};
  kavrod::Options options;
  kavrod::AddOptions(app, options);
  kavro::cli::SetConventions(app, "kavrod");
  if (const std::optional<int> status = kavro::cli::Parse(app, argc, argv)) return *status;

  if (options.print_default_config) {
    std::cout << kavrod::PackagedConfigText() << "\n";
    return 0;
  }
  kavrod::log::Level log_level = kavrod::log::Level::Info;
  kavrod::log::ParseLevel(options.log_level, log_level);
  kavrod::log::SetLevel(log_level);

  kavrod::Config config;
  std::string token, source;
  if (const int code = LoadConfiguration(options, config, token, source)) return code;
  kavro::service::MqttOptions mqtt_options;
  bool mqtt_enabled = false;
  if (const std::string error =
          kavrod::ResolveMqttOptions(config, options, mqtt_options, mqtt_enabled);
      !error.empty()) {
    std::cerr << "kavrod: " << error << "\n";
    return kExitConfig;
  }
  if (mqtt_enabled && !mqtt_options.credentials_file.empty() &&
      kavrod::OthersMayAccess(mqtt_options.credentials_file))
    kavrod::log::Warn("MQTT credentials file is readable by others",
                      {{"credentialsFile", mqtt_options.credentials_file}});
  if (options.check_config) {
    std::cout << "kavrod: " << source << " is valid: " << config.units.size() << " unit(s) on "
              << config.UnitsByPort().size() << " port(s), listening on " << config.listen_host
              << ":" << config.listen_port << (token.empty() ? "" : ", token required") << "\n";
    if (config.units.empty()) std::cout << "kavrod: " << kavrod::NoUnitsAdvice(config) << "\n";
    if (mqtt_enabled)
      std::cout << "kavrod: reporting to " << mqtt_options.url << " as site " << mqtt_options.site
                << (mqtt_options.accept_commands ? ", taking commands" : "") << "\n";
    return 0;
  }

  std::signal(SIGPIPE, SIG_IGN);
  // Built-in simulated units, one pseudo-terminal each; they outlive the service.
  std::vector<std::unique_ptr<kavro::sim::Unit>> sims;
  std::vector<std::string> lines;
  for (const kavrod::UnitConfig &u : config.units) {
    if (u.port != kavrod::kBuiltinSimPort) {
      lines.push_back(u.port);
      continue;
    }
    kavro::sim::Options o;
    o.model.address = u.address;
    o.model.enabled = true;
    // The unit hears only its own rate: the one the service opens its line at.
    for (const kavro::port::SupportedRate &r : kavro::port::kSupportedRates)
      if (r.baud == u.rate) o.model.rate_digit = r.digit;
    sims.push_back(kavro::sim::Unit::OnPty(o));
    if (!sims.back()) {
      std::cerr << "kavrod: cannot start a simulated unit: no pseudo-terminal\n";
      return kExitConfig;
    }
    lines.push_back(sims.back()->path());
  }

  kavrod::Metrics metrics;
  kavrod::Service service(config, lines, metrics);
  service.SetConfigSource(source);
  // One thread runs it, but no concurrency hint of 1: with it, what the
  // service thread posts waits in a queue of that thread's own until its
  // handler returns, so a completion the port thread posts meanwhile went out
  // before its acknowledge. Without it every post takes one queue, in order.
  asio::io_context io;
  // Caught from here on, before the service says it is listening: SIGHUP
  // would otherwise end it the hard way.
  asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
  kavrod::Server server(io, service, metrics, config);
  asio::ip::tcp::endpoint bound;
  try {
    bound = server.Listen(config.listen_host, config.listen_port);
  } catch (const boost::system::system_error &e) {
    std::cerr << "kavrod: cannot listen on " << config.listen_host << ":" << config.listen_port
              << ": " << e.code().message() << "\n";
    return kExitConfig;
  }
  server.SetSecurity(kavrod::Security(config, bound.port(), token));
  // Front ends: each takes commands through service.Submit and hears of
  // status changes through a listener added here, before service.Start.
  service.OnStatusChanged([&server](const kavrod::UnitSnapshot &s) { server.BroadcastStatus(s); });
  std::unique_ptr<kavrod::MqttFrontEnd> mqtt;
  if (mqtt_enabled) {
    mqtt = std::make_unique<kavrod::MqttFrontEnd>(service, metrics, mqtt_options);
    if (const std::string error = mqtt->Start(); !error.empty()) {
      std::cerr << "kavrod: " << error << "\n";
      return kExitConfig;
    }
  }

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
                                  {"config", source},
                                  {"library", version},
                                  {"token", !token.empty()},
                                  {"units", units}});
  // Neither an empty service nor a simulated unit may pass for a working kiosk.
  if (config.units.empty())
    kavrod::log::Warn("no units", {{"config", source}, {"advice", kavrod::NoUnitsAdvice(config)}});
  for (const kavrod::UnitConfig &u : config.units)
    if (u.port == kavrod::kBuiltinSimPort)
      kavrod::log::Warn("simulated unit: commands do not reach any hardware",
                        {{"unit", u.name}, {"config", source}});
  service.Start();
  server.Accept();

  std::thread stopper;
  bool stopping = false;
  std::function<void()> wait_for_signal = [&] {
    signals.async_wait([&](boost::system::error_code ec, int signo) {
      if (ec) return;
      wait_for_signal();
      if (signo == SIGHUP) {
        kavrod::log::Warn("SIGHUP ignored: kavrod does not reload its configuration; restart it "
                          "to apply a new one",
                          {{"signal", signo}});
        return;
      }
      if (stopping) return;
      stopping = true;
      kavrod::log::Info("stopping", {{"signal", signo}});
      // No new connection and no new command: from here on the set of
      // acknowledged commands only shrinks.
      server.StopAccepting();
      server.StopReading();
      // Waiting for the lines happens off the network thread, which keeps
      // sending the completions meanwhile. Every completion is posted
      // before the close, which then waits for each connection's queue to
      // go out; only a client that does not read within the grace loses
      // what it was still sent.
      stopper = std::thread([&] {
        service.Stop();
        asio::post(io, [&] {
          server.CloseAll();
          StopWhenClosed(io, server, std::make_shared<asio::steady_timer>(io),
                         std::chrono::steady_clock::now() + kCloseGrace);
        });
      });
    });
  };
  wait_for_signal();
  io.run();
  if (stopper.joinable()) stopper.join();
  service.Stop();
  if (mqtt) mqtt->Stop(); // after the service: its last completions go out first
  kavrod::log::Info("stopped");
  return 0;
}
