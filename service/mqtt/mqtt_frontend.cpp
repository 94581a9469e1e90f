#include "mqtt_frontend.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <sstream>

#include "channel.h"
#include "log.h"
#include "metrics.h"
#include "service.h"

namespace kavrod {
namespace {

using kavro::service::MqttBridge;
using kavro::service::MqttOptions;
using nlohmann::json;

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void Log(const std::string &level, const std::string &message) {
  if (level == "warning")
    log::Warn(message);
  else if (level == "error")
    log::Error(message);
  else
    log::Info(message);
}

} // namespace

std::string ResolveMqttOptions(const Config &config, const Options &options, MqttOptions &out,
                               bool &enabled) {
  const MqttConfig &m = config.mqtt;
  const auto pick = [](const std::string &flag, const std::string &section) {
    return flag.empty() ? section : flag;
  };
  out = MqttOptions{};
  out.url = pick(options.mqtt_url, m.url);
  out.site = pick(options.mqtt_site, m.site);
  out.credentials_file = pick(options.mqtt_credentials, m.credentials_file);
  out.ca_file = pick(options.mqtt_ca, m.ca_file);
  out.accept_commands = options.mqtt_commands || m.commands;
  out.max_queued_events = m.max_queued_events;
  enabled = !out.url.empty();
  if (!enabled) {
    if (!out.site.empty() || !out.credentials_file.empty() || !out.ca_file.empty() ||
        out.accept_commands)
      return "the MQTT settings need a broker: --mqtt URL or mqtt.url in the configuration";
    return "";
  }
  kavro::service::MqttEndpoint endpoint;
  if (std::string error = kavro::service::ParseMqttUrl(out.url, endpoint); !error.empty())
    return error;
  if (!out.ca_file.empty() && !endpoint.tls) return "a CA file is for mqtts:// brokers only";
  if (out.site.empty()) {
    out.site = HostName();
    if (!kavro::service::IsTopicLevel(out.site))
      return "the host name '" + out.site + "' cannot be a topic level: name the site with --site";
  }
  return kavro::service::CheckMqttOptions(out);
}

MqttFrontEnd::MqttFrontEnd(Service &service, Metrics &metrics, MqttOptions options)
    : service_(service), metrics_(metrics), options_(options),
      bridge_(
          std::move(options), service.UnitNames(),
          [this](const std::string &unit, const json &message, MqttBridge::Reply reply) {
            HandleCommand(unit, message, std::move(reply));
          },
          &Log),
      client_(NewClient()) {}

MqttFrontEnd::~MqttFrontEnd() { Stop(); }

std::string MqttFrontEnd::Start() {
  service_.OnStatusChanged([this](const UnitSnapshot &s) { StatusChanged(s, false); });
  // Every unsolicited event of a unit, on its events topic.
  service_.OnUnsolicited(
      [this](const std::string &unit, const std::string &name, const json &payload) {
        bridge_.PublishEventText(unit, MessageText(EventEnvelope(name, payload)));
      });
  service_.OnCommandFinished(
      [this](const std::string &unit, const std::string &name, int64_t id, const Completion &c) {
        // Status and capability queries change nothing: no event for them.
        if (name.rfind("Common.", 0) == 0 || !service_.HasUnit(unit)) return;
        bridge_.PublishEventText(unit, CompletionMessage(name, id, c));
      });
  metrics_.AddSource([this] { return RenderMetrics(); });
  for (const UnitSnapshot &s : service_.Snapshots())
    StatusChanged(s, true);
  log::Info("mqtt", {{"broker", options_.url},
                     {"site", options_.site},
                     {"commands", options_.accept_commands},
                     {"credentials", !options_.credentials_file.empty()}});
  return bridge_.Start();
}

void MqttFrontEnd::Stop() { bridge_.Stop(); }

void MqttFrontEnd::StatusChanged(const UnitSnapshot &s, bool initial) {
  json status = StatusFields(s);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    Since &since = since_[s.name];
    const std::string device = status["common"]["device"];
    const std::string state = Hex(s.state);
    if (initial || since.device != device || since.state != state) {
      since.device = device;
      since.state = state;
      since.at = kavrod::log::Timestamp();
    }
    status["since"] = since.at;
    // What a fleet view needs beyond Common.Status: whether this kiosk takes
    // commands from the broker, and the bin's level against its settings.
    json &kavro = status["kavro"];
    kavro["mqttCommands"] = options_.accept_commands;
    kavro["binCapacity"] = s.bin_capacity;
    kavro["binThreshold"] = s.bin_threshold;
    const std::string level = BinReplenishment(s);
    kavro["binStatus"] = level.empty() ? json(nullptr) : json(level);
    // Under the lock, so that two workers' changes reach the broker in order.
    bridge_.SetStatus(s.name, status);
  }
}

void MqttFrontEnd::HandleCommand(const std::string &unit, const json &message,
                                 MqttBridge::Reply reply) {
  // The message's fields as a WebSocket command's header, checked by the
  // same reader; the message was parsed once, by the bridge.
  json header = {
      {"type", "command"}, {"name", message["name"]}, {"requestId", message["requestId"]}};
  if (message.contains("timeout")) header["timeout"] = message["timeout"];
  const auto payload = message.find("payload");
  auto parsed = ReadCommand(header, payload == message.end() ? nullptr : &*payload);
  if (const Refusal *r = std::get_if<Refusal>(&parsed)) {
    reply({code::kInvalidData, r->description, {{"status", r->status}}});
    return;
  }
  kavrod::Command command = std::move(std::get<kavrod::Command>(parsed));
  command.client = client_;
  const int64_t id = command.request_id;
  // Execution events go out on the unit's events topic, with the requestId.
  auto events = [this, unit, id](const std::string &event, const json &payload) {
    bridge_.PublishEventText(unit, ExecutionEventMessage(event, id, payload));
  };
  if (service_.Submit(
          unit, std::move(command), [] {}, reply, std::move(events)) == Acceptance::TooManyRequests)
    reply({code::kCanceled, "the unit's port queue is full", {{"status", ack::kTooManyRequests}}});
}

std::string MqttFrontEnd::RenderMetrics() const {
  const MqttBridge::Stats s = bridge_.GetStats();
  std::ostringstream o;
  const auto line = [&o](const char *name, const char *type, const char *help, uint64_t value) {
    o << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n"
      << name << " " << value << "\n";
  };
  line("kavrod_mqtt_connected", "gauge", "1 while connected to the MQTT broker.", s.connected);
  line("kavrod_mqtt_connects_total", "counter", "Connections made to the MQTT broker.", s.connects);
  line("kavrod_mqtt_events_published_total", "counter", "Events the MQTT broker acknowledged.",
       s.events_published);
  line("kavrod_mqtt_events_dropped_total", "counter",
       "Events and completions dropped, oldest first, from the full queue while the broker was "
       "away.",
       s.events_dropped);
  line("kavrod_mqtt_queued", "gauge", "Events and completions not yet acknowledged by the broker.",
       s.queued);
  line("kavrod_mqtt_commands_total", "counter", "Commands taken from the MQTT broker.", s.commands);
  line("kavrod_mqtt_commands_rejected_total", "counter",
       "Command messages refused: malformed, or for no configured unit.", s.commands_rejected);
  line("kavrod_mqtt_retained_commands_ignored_total", "counter",
       "Retained command messages, never run: each comes again at every connect.",
       s.retained_commands_ignored);
  return o.str();
}

} // namespace kavrod
