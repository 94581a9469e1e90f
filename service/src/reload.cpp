/*
 * Loads the configuration with its token, and swaps a new one into the running service. A reload
 * runs on the network thread through reading, checks and starting simulated units, and up to that
 * point it can be refused with nothing in force altered. It then suspends the affected clients,
 * replaces the security rules and current_, and leaves the blocking Reconfigure to a thread. That
 * thread posts back to the network thread, where the clients are closed and Done starts a reload
 * asked for meanwhile. The flags have no lock because they belong to the network thread.
 */
#include "reload.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <set>

#include "files.h"
#include "host.h"
#include "log.h"
#include "security.h"
#include "server.h"
#include "service.h"

namespace kavrod {
namespace {

constexpr size_t kMaxConfigBytes = size_t{1024} * 1024;

// A field added to MqttConfig must be added to both lists, or a reload that changes it gives no
// warning that the bridge keeps its old settings.
bool SameMqtt(const MqttConfig &a, const MqttConfig &b) {
  return std::tie(a.url, a.site, a.credentials_file, a.ca_file, a.commands, a.max_queued_events) ==
         std::tie(b.url, b.site, b.credentials_file, b.ca_file, b.commands, b.max_queued_events);
}

} // namespace

std::string ReadConfiguration(const Options &options, LoadedConfig &out) {
  std::string text;
  if (!options.config_path.empty()) {
    // Set before the read, so that a caller can name the source even when reading fails.
    out.source = options.config_path;
    if (std::string error =
            ReadBoundedFile(options.config_path, kMaxConfigBytes, "configuration file", text);
        !error.empty())
      return error;
  } else if (!options.units.empty()) {
    // The administrator named the units: no file, not even the default one.
    out.source = "the command line";
    text = R"({"units": []})";
  } else {
    out.source = "the embedded configuration";
    text = DefaultConfigText();
  }
  // The command line's fields go through the same checks as the file's own.
  const ConfigOverrides overrides{options.listen, options.units, options.token_file};
  std::string error;
  std::optional<Config> parsed = ParseConfig(text, overrides, error);
  if (!parsed) return out.source + ": " + error;
  out.config = std::move(*parsed);
  // This is the path alone, empty when no file was named, while out.source is the name for the
  // log.
  out.config.source = options.config_path;
  // LoadToken runs only when a token file is configured; without this, a reused out would keep its
  // earlier token.
  out.token.clear();
  if (!out.config.token_file.empty() && !LoadToken(out.config.token_file, out.token, error))
    return error;
  return "";
}

void WarnIfSimulated(const UnitConfig &unit, const std::string &source) {
  if (unit.port == kBuiltinSimPort)
    log::Warn("simulated unit: commands do not reach any hardware",
              {{"unit", unit.name}, {"config", source}});
}

Reloader::Reloader(boost::asio::io_context &io, const Options &options, LoadedConfig &current,
                   std::vector<std::shared_ptr<void>> &sims, Service &service, Server &server,
                   uint16_t port, bool mqtt)
    : io_(io), options_(options), current_(current), sims_(sims), service_(service),
      server_(server), port_(port), mqtt_(mqtt) {}

Reloader::~Reloader() {
  // Waits for a Reconfigure in progress, which uses service_ and then io_, so both must outlive
  // this object.
  if (thread_.joinable()) thread_.join();
}

void Reloader::Request() {
  if (stopped_) return;
  if (running_) {
    // A flag, not a count: three requests during one reload lead to a single further reload, which
    // reads the newest file.
    again_ = true;
    return;
  }
  Begin();
}

void Reloader::Begin() {
  running_ = true;
  // The previous thread has posted its last handler by now, so this is short. It is still needed:
  // assigning to a joinable std::thread terminates the process.
  if (thread_.joinable()) thread_.join();
  LoadedConfig next;
  const auto refuse = [&](const std::string &error) {
    log::Error("configuration reload refused: the configuration in force stays",
               {{"config", next.source.empty() ? current_.source : next.source}, {"error", error}});
    Done();
  };
  if (const std::string error = ReadConfiguration(options_, next); !error.empty())
    return refuse(error);
  Config &config = next.config;
  if (config.listen_host != current_.config.listen_host ||
      config.listen_port != current_.config.listen_port) {
    log::Warn("configuration reload: a new listen address takes a restart; the rest applies",
              {{"config", next.source},
               {"listen", config.listen_host + ":" + std::to_string(config.listen_port)},
               {"listening",
                current_.config.listen_host + ":" + std::to_string(current_.config.listen_port)}});
    // current_ must go on describing the socket really bound. The next reload compares against it
    // and warns again if the file still differs.
    config.listen_host = current_.config.listen_host;
    config.listen_port = current_.config.listen_port;
    // The address in force is checked as the file's own would be.
    if (!config.ListenIsLoopback() && config.token_file.empty())
      return refuse("listen " + config.listen_host +
                    " is not a loopback address: set tokenFile so that every client must "
                    "present a token");
  }
  const Service::UnitChanges changes = service_.Compare(config);
  // The lines of the units that are not kept, a new simulated unit each.
  Config fresh = config;
  fresh.units.clear();
  // Keeps the order of config.units, which the merge of the lines below relies on.
  for (const UnitConfig &u : config.units)
    if (std::find(changes.kept.begin(), changes.kept.end(), u.name) == changes.kept.end())
      fresh.units.push_back(u);
  std::vector<std::shared_ptr<void>> sims;
  std::vector<std::string> fresh_lines;
  if (!host::StartSimulatedUnits(fresh, sims, fresh_lines))
    return refuse("a simulated unit cannot be started");
  std::vector<std::string> lines(config.units.size());
  // Walks both lists in step. For units A, B, C, D with A and C kept, fresh holds B and D, and
  // lines becomes "", B's line, "", D's line.
  for (size_t i = 0, j = 0; i < config.units.size(); ++i)
    if (j < fresh.units.size() && fresh.units[j].name == config.units[i].name)
      lines[i] = fresh_lines[j++];
  // Joined only after every start has succeeded; a refusal above drops the local vector instead.
  sims_.insert(sims_.end(), sims.begin(), sims.end());
  for (const UnitConfig &u : fresh.units)
    WarnIfSimulated(u, next.source);

  if (mqtt_ && (!SameMqtt(config.mqtt, current_.config.mqtt) || !changes.added.empty() ||
                !changes.removed.empty()))
    log::Warn("configuration reload: the MQTT bridge keeps its settings, takes commands only "
              "for the units it started with, and leaves a removed unit's retained status, "
              "until a restart",
              {{"config", next.source}, {"added", changes.added}, {"removed", changes.removed}});
  // Suspended before Reconfigure starts, so these clients get no new command in while the old
  // lines finish.
  const Server::Clients removed =
      server_.SuspendClients({changes.removed.begin(), changes.removed.end()});
  const Server::Clients changed =
      server_.SuspendClients({changes.changed.begin(), changes.changed.end()});
  // Must come before the move below, since config refers into next.
  server_.SetSecurity(Security(config, port_, next.token));
  current_ = std::move(next);
  const nlohmann::json summary = {{"config", current_.source},
                                  {"kept", changes.kept},
                                  {"added", changes.added},
                                  {"removed", changes.removed},
                                  {"changed", changes.changed}};
  // Works on its own copies, so it does not read current_ while the network thread goes on using
  // it.
  thread_ = std::thread([this, config = current_.config, lines, removed, changed, summary] {
    service_.Reconfigure(config, lines,
                         "the unit was removed or changed by a reload of the configuration");
    // Back to the network thread, which owns the sessions and the flags. Closing after Reconfigure
    // returns lets the last completions be queued first.
    boost::asio::post(io_, [this, removed, changed, summary] {
      namespace websocket = boost::beast::websocket;
      server_.CloseClients(removed, websocket::close_code::going_away,
                           "the unit was removed from the configuration");
      server_.CloseClients(changed, websocket::close_code::service_restart,
                           "the unit was reconfigured: connect again");
      log::Info("configuration reloaded", summary);
      Done();
    });
  });
}

void Reloader::Done() {
  running_ = false;
  if (again_ && !stopped_) {
    // Cleared before Begin, so a request that arrives during the new reload is noted afresh.
    again_ = false;
    Begin();
  }
}

} // namespace kavrod
