// The MQTT bridge as one of kavrod's front ends: each unit's status goes to
// the broker retained, status changes and command results go out as
// events, and commands from the broker (when allowed) go through
// Service::Submit, the same per-port queue as the WebSocket clients'.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config.h"
#include "mqtt_bridge.h"
#include "options.h"

namespace kavrod {

class Metrics;
class Service;
struct UnitSnapshot;

// The bridge's settings from the configuration's "mqtt" section with the
// command line's options over it; the site defaults to the host name.
// Returns an error text, empty when the result is usable or when no broker
// is named (then enabled is false).
std::string ResolveMqttOptions(const Config &config, const Options &options,
                               kavro::service::MqttOptions &out, bool &enabled);

class MqttFrontEnd {
public:
  MqttFrontEnd(Service &service, Metrics &metrics, kavro::service::MqttOptions options);
  ~MqttFrontEnd();
  MqttFrontEnd(const MqttFrontEnd &) = delete;
  MqttFrontEnd &operator=(const MqttFrontEnd &) = delete;

  // Adds the service's listeners and the /metrics lines, publishes the
  // units' current status and starts connecting. Call before service.Start.
  // Returns an error text.
  std::string Start();
  // After service.Stop: sends what is queued, the offline flag, and leaves.
  void Stop();

  kavro::service::MqttBridge::Stats Stats() const { return bridge_.GetStats(); }

private:
  void StatusChanged(const UnitSnapshot &s, bool initial);
  void HandleCommand(const std::string &unit, const nlohmann::json &message,
                     kavro::service::MqttBridge::Reply reply);
  std::string RenderMetrics() const;

  Service &service_;
  Metrics &metrics_;
  const kavro::service::MqttOptions options_;
  kavro::service::MqttBridge bridge_;
  std::mutex mutex_;
  // Per unit: the device word and state last published, and since when.
  struct Since {
    std::string device;
    std::string state;
    std::string at;
  };
  std::map<std::string, Since> since_;
  // The broker's commands are one client's: a Common.Cancel from the
  // broker reaches the broker's commands for that unit.
  const uint64_t client_;
};

} // namespace kavrod
