// kavrod's bridge to an MQTT broker: publishes each unit's status (retained)
// and events, the kiosk's online flag (with a last will), and, when allowed,
// takes commands from the broker and answers them with completions.
//
// Topics, under kavro/<site>/:
//   online                 retained true; the broker's last will sets false
//   <unit>/status          retained JSON status
//   <unit>/event           each status change and command result
//   <unit>/command         JSON {"requestId": n, "name": ..., "payload": {...}} in;
//                          a retained one is never run
//   <unit>/completion      JSON completion with the command's requestId out
// Status, events and completions go out with QoS 1. While the broker is
// away, events wait in a bounded queue (the oldest dropped and counted) and
// the retained status is published again on every reconnect.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kavro::service {

struct MqttEndpoint {
  std::string host;
  int port = 1883;
  bool tls = false;
};

// Parses mqtt://host[:port] or mqtts://host[:port] (default ports 1883 and
// 8883). Returns an error text, empty on success.
std::string ParseMqttUrl(const std::string &url, MqttEndpoint &out);

// A site or unit name usable as one topic level: 1 to 64 characters, none
// of them '/', '+', '#', a control character or a space.
bool IsTopicLevel(const std::string &name);

// Reads a credentials file: JSON {"username": "...", "password": "..."}.
// Returns an error text, empty on success. The password is never logged.
std::string ReadMqttCredentials(const std::string &path, std::string &username,
                                std::string &password);

struct MqttOptions {
  std::string url;              // mqtt://host:port or mqtts://host:port
  std::string ca_file;          // CA certificates for mqtts
  std::string site;             // the kiosk's name in topics
  std::string credentials_file; // optional
  bool accept_commands = false; // subscribe to the command topics
  size_t max_queued_events = 1000;
  int keepalive_s = 30;
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30000};
};

// Checks the options (URL, site, files) without connecting. Returns an
// error text, empty when they are usable.
std::string CheckMqttOptions(const MqttOptions &options);

class MqttBridge {
public:
  // Called on the bridge's network thread with a parsed command message for
  // a configured unit. `reply` takes the completion payload (any thread,
  // once); the bridge adds the requestId and publishes it.
  using Reply = std::function<void(nlohmann::json completion)>;
  using CommandSink =
      std::function<void(const std::string &unit, const nlohmann::json &message, Reply reply)>;
  using Log = std::function<void(const std::string &level, const std::string &message)>;

  MqttBridge(MqttOptions options, std::vector<std::string> units, CommandSink sink, Log log);
  ~MqttBridge();
  MqttBridge(const MqttBridge &) = delete;
  MqttBridge &operator=(const MqttBridge &) = delete;

  // Starts connecting in the background; a broker that is down is retried
  // with back-off. Returns an error text for unusable options.
  std::string Start();
  // Gives what is queued a moment to reach the broker, publishes
  // online=false, disconnects and ends the network thread.
  void Stop();

  // The unit's current status: kept, published retained now if connected,
  // and again after every reconnect.
  void SetStatus(const std::string &unit, const nlohmann::json &status);
  // One event for the unit's event topic, queued while disconnected.
  void PublishEvent(const std::string &unit, const nlohmann::json &event);
  // The same with the event already as JSON text.
  void PublishEventText(const std::string &unit, std::string event);

  struct Stats {
    bool connected = false;
    uint64_t connects = 0;
    uint64_t events_published = 0; // acknowledged by the broker
    uint64_t events_dropped = 0;   // dropped from a full queue
    uint64_t commands = 0;
    uint64_t commands_rejected = 0;         // malformed or for an unknown unit
    uint64_t retained_commands_ignored = 0; // kept at the broker, never run
    size_t queued = 0;
  };
  Stats GetStats() const;

  // Topic names, for the service's documentation and the tests.
  std::string Topic(const std::string &unit, const char *leaf) const;
  std::string OnlineTopic() const;

private:
  struct Outgoing {
    std::string topic;
    std::string payload;
    bool retain = false;
    bool is_event = false; // else a completion
    int mid = 0;           // in flight when non-zero
  };

  static void OnConnect(mosquitto *, void *self, int rc);
  static void OnDisconnect(mosquitto *, void *self, int rc);
  static void OnPublish(mosquitto *, void *self, int mid);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
  static void OnLog(mosquitto *, void *self, int level, const char *text);

  void Run();
  void Pause(std::chrono::milliseconds d);
  void MarkDisconnected();
  void HandleCommand(const std::string &unit, std::string_view payload);
  // Queues o; a full queue drops its oldest event not in flight (or a new
  // event), never a completion.
  void EnqueueLocked(Outgoing o);
  void PumpLocked(); // sends what the in-flight window allows
  void ReplyLocked(const std::string &unit, const nlohmann::json &request_id,
                   nlohmann::json completion);

  MqttOptions options_;
  MqttEndpoint endpoint_;
  std::vector<std::string> units_;
  CommandSink sink_;
  Log log_;
  mosquitto *mosq_ = nullptr;
  bool started_ = false;
  mutable std::mutex error_mutex_; // apart from mutex_, which publishing threads hold
  std::string last_error_;         // the client library's last error line

  std::thread net_thread_;
  std::atomic<bool> stopping_{false};
  std::condition_variable wake_;
  mutable std::mutex mutex_;
  bool connected_ = false;
  std::map<std::string, std::string> statuses_; // unit -> retained payload
  std::deque<Outgoing> queue_;                  // events and completions, in order
  size_t in_flight_ = 0;
  int offline_mid_ = -1; // the offline flag published by Stop
  bool offline_acked_ = false;
  Stats stats_;
  // Configured units' command topics whose retained message was logged.
  std::set<std::string> retained_warned_;
};

} // namespace kavro::service
