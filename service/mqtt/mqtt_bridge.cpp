#include "mqtt_bridge.h"

#include <boost/url/parse.hpp>
#include <mosquitto.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "envelope.h"
#include "files.h"

namespace kavro::service {
namespace {

// Messages in flight at once; more wait in the queue.
constexpr size_t kInFlightWindow = 100;
constexpr int kQos = 1;
// The files the bridge is given are read only up to these sizes.
constexpr size_t kMaxCredentialsBytes = size_t{4} * 1024;
constexpr size_t kMaxCaBytes = size_t{4} * 1024 * 1024;

std::once_flag g_mosquitto_init;

} // namespace

std::string ParseMqttUrl(const std::string &url, MqttEndpoint &out) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "not a URL: '" + url + "' (expected mqtt://host:port or mqtts://host:port)";
  const std::string scheme(parsed->scheme());
  if (scheme != "mqtt" && scheme != "mqtts")
    return "the MQTT URL must start with mqtt:// or mqtts://, not '" + scheme + "://'";
  if (parsed->has_userinfo())
    return "credentials do not belong in the MQTT URL: use a credentials file";
  if ((!parsed->encoded_path().empty() && parsed->encoded_path() != "/") || parsed->has_query() ||
      parsed->has_fragment())
    return "the MQTT URL takes a host and a port only";
  MqttEndpoint e;
  e.tls = scheme == "mqtts";
  e.host = std::string(parsed->host_address());
  if (e.host.empty()) return "the MQTT URL has no host";
  e.port = e.tls ? 8883 : 1883;
  if (parsed->has_port()) {
    const std::string port(parsed->port());
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return "bad port in the MQTT URL: '" + port + "'";
    e.port = std::stoi(port);
    if (e.port < 1 || e.port > 65535) return "bad port in the MQTT URL: '" + port + "'";
  }
  out = e;
  return "";
}

bool IsTopicLevel(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '+' || c == '#' || c <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string ReadMqttCredentials(const std::string &path, std::string &username,
                                std::string &password) {
  std::string text;
  if (std::string error =
          kavrod::ReadBoundedFile(path, kMaxCredentialsBytes, "MQTT credentials file", text);
      !error.empty())
    return error;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("username") || !j["username"].is_string() ||
      (j.contains("password") && !j["password"].is_string()))
    return "the MQTT credentials file " + path +
           " must hold {\"username\": \"...\", \"password\": \"...\"}";
  username = j["username"].get<std::string>();
  password = j.value("password", std::string());
  return "";
}

std::string CheckMqttOptions(const MqttOptions &options) {
  MqttEndpoint e;
  if (std::string error = ParseMqttUrl(options.url, e); !error.empty()) return error;
  if (!IsTopicLevel(options.site))
    return "the site name '" + options.site +
           "' cannot be a topic level (1 to 64 characters, no '/', '+', '#' or spaces)";
  if (e.tls && !options.ca_file.empty()) {
    std::string ca;
    if (std::string error =
            kavrod::ReadBoundedFile(options.ca_file, kMaxCaBytes, "MQTT CA file", ca);
        !error.empty())
      return error;
  }
  if (!options.credentials_file.empty()) {
    std::string u, p;
    if (std::string error = ReadMqttCredentials(options.credentials_file, u, p); !error.empty())
      return error;
  }
  if (options.max_queued_events == 0) return "the MQTT event queue needs room for one event";
  return "";
}

MqttBridge::MqttBridge(MqttOptions options, std::vector<std::string> units, CommandSink sink,
                       Log log)
    : options_(std::move(options)), units_(std::move(units)), sink_(std::move(sink)),
      log_(std::move(log)) {}

MqttBridge::~MqttBridge() {
  Stop();
  if (mosq_) mosquitto_destroy(mosq_);
}

std::string MqttBridge::Topic(const std::string &unit, const char *leaf) const {
  return "kavro/" + options_.site + "/" + unit + "/" + leaf;
}

std::string MqttBridge::OnlineTopic() const { return "kavro/" + options_.site + "/online"; }

std::string MqttBridge::Start() {
  if (std::string error = CheckMqttOptions(options_); !error.empty()) return error;
  for (const std::string &u : units_)
    if (!IsTopicLevel(u)) return "the unit name '" + u + "' cannot be a topic level";
  ParseMqttUrl(options_.url, endpoint_);
  std::call_once(g_mosquitto_init, [] { mosquitto_lib_init(); });

  const std::string client_id = "kavrod-" + options_.site;
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (!mosq_) return std::string("cannot create the MQTT client: ") + std::strerror(errno);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, &MqttBridge::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttBridge::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &MqttBridge::OnPublish);
  mosquitto_message_callback_set(mosq_, &MqttBridge::OnMessage);
  mosquitto_log_callback_set(mosq_, &MqttBridge::OnLog);
  mosquitto_reconnect_delay_set(
      mosq_, static_cast<unsigned>(std::max<long long>(1, options_.reconnect_min.count() / 1000)),
      static_cast<unsigned>(std::max<long long>(1, options_.reconnect_max.count() / 1000)), true);

  static const char kOffline[] = "false";
  if (mosquitto_will_set(mosq_, OnlineTopic().c_str(), sizeof kOffline - 1, kOffline, kQos, true) !=
      MOSQ_ERR_SUCCESS)
    return "cannot set the MQTT last will";
  if (!options_.credentials_file.empty()) {
    std::string user, password;
    ReadMqttCredentials(options_.credentials_file, user, password);
    if (mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str()) != MOSQ_ERR_SUCCESS)
      return "cannot set the MQTT credentials";
  }
  if (endpoint_.tls) {
    const char *ca = options_.ca_file.empty() ? nullptr : options_.ca_file.c_str();
    if (!ca) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (mosquitto_tls_set(mosq_, ca, ca ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr) !=
        MOSQ_ERR_SUCCESS)
      return "cannot set up TLS for MQTT";
  }

  mosquitto_threaded_set(mosq_, true);
  stopping_ = false;
  net_thread_ = std::thread([this] { Run(); });
  started_ = true;
  return "";
}

// The network thread: connects, runs the client's loop, and after a lost
// or refused connection waits with exponential back-off and tries again.
// Each wait is cut by a random part of up to a half, so that a fleet of
// kiosks does not come back to a restarted broker all at the same moment.
void MqttBridge::Run() {
  std::minstd_rand random(std::random_device{}());
  const auto jittered = [&random](std::chrono::milliseconds d) {
    std::uniform_int_distribution<long long> cut(0, d.count() / 2);
    return d - std::chrono::milliseconds(cut(random));
  };
  bool session = false;
  bool first = true;
  bool warned = false;
  auto delay = options_.reconnect_min;
  // The TLS library's reason, logged by libmosquitto, for the warning.
  const auto detail = [this]() -> std::string {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_.empty() ? "" : ": " + last_error_;
  };
  // The client library has no text of its own for a keep-alive time-out,
  // which is also how a handshake that never completes ends.
  const auto reason = [this](int rc) -> std::string {
    if (rc == MOSQ_ERR_KEEPALIVE)
      return "no answer within the keep-alive interval of " + std::to_string(options_.keepalive_s) +
             " s";
    return mosquitto_strerror(rc);
  };
  while (!stopping_) {
    if (!session) {
      // Without waiting for the handshake: the loop below completes it, so
      // Stop is never held up by a broker that does not answer. A handshake
      // still pending after the keep-alive interval ends the session, and
      // the next attempt follows the back-off.
      const int rc = first ? mosquitto_connect_async(mosq_, endpoint_.host.c_str(), endpoint_.port,
                                                     options_.keepalive_s)
                           : mosquitto_reconnect_async(mosq_);
      if (rc == MOSQ_ERR_SUCCESS) {
        session = true;
        first = false;
      } else {
        if (!warned && log_)
          log_("warning", "MQTT broker " + endpoint_.host + ":" + std::to_string(endpoint_.port) +
                              " not reachable (" + reason(rc) + detail() + "); retrying");
        warned = true;
        Pause(jittered(delay));
        delay = std::min(delay * 2, options_.reconnect_max);
        continue;
      }
    }
    const int rc = mosquitto_loop(mosq_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      // A session that ends before the broker accepted it: a failed TLS
      // handshake, or a broker that hung up. Said once until connected.
      if (!warned && !GetStats().connected && log_)
        log_("warning", "MQTT connection to " + endpoint_.host + ":" +
                            std::to_string(endpoint_.port) + " failed (" + reason(rc) + detail() +
                            "); retrying");
      warned = warned || !GetStats().connected;
      session = false;
      MarkDisconnected();
      if (stopping_) break;
      Pause(jittered(delay));
      delay = std::min(delay * 2, options_.reconnect_max);
    } else if (GetStats().connected) {
      delay = options_.reconnect_min;
      warned = false;
    }
  }
}

void MqttBridge::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void MqttBridge::MarkDisconnected() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  for (Outgoing &o : queue_)
    o.mid = 0;
  in_flight_ = 0;
}

void MqttBridge::Stop() {
  if (!started_) return;
  started_ = false;
  // The last completions and events, while the broker takes them.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_ || queue_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected_) {
      static const char kOffline[] = "false";
      offline_acked_ = false;
      sent = mosquitto_publish(mosq_, &offline_mid_, OnlineTopic().c_str(), sizeof kOffline - 1,
                               kOffline, kQos, true) == MOSQ_ERR_SUCCESS;
    }
  }
  // Give the broker a moment to take the offline flag, then leave cleanly.
  for (int i = 0; sent && i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_ || offline_acked_) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  mosquitto_disconnect(mosq_);
  for (int i = 0; i < 20; ++i) { // the network thread sends the DISCONNECT
    if (!GetStats().connected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (net_thread_.joinable()) net_thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
}

void MqttBridge::SetStatus(const std::string &unit, const nlohmann::json &status) {
  const std::string payload = status.dump();
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_[unit] = payload;
  if (connected_)
    mosquitto_publish(mosq_, nullptr, Topic(unit, "status").c_str(),
                      static_cast<int>(payload.size()), payload.data(), kQos, true);
}

void MqttBridge::PublishEvent(const std::string &unit, const nlohmann::json &event) {
  PublishEventText(unit, event.dump());
}

void MqttBridge::PublishEventText(const std::string &unit, std::string event) {
  Outgoing o;
  o.topic = Topic(unit, "event");
  o.payload = std::move(event);
  o.is_event = true;
  std::lock_guard<std::mutex> lock(mutex_);
  EnqueueLocked(std::move(o));
}

void MqttBridge::EnqueueLocked(Outgoing o) {
  if (queue_.size() >= options_.max_queued_events) {
    // Drop the oldest event that is not in flight; completions stay, so
    // that every command still gets its one completion.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->mid == 0 && it->is_event) {
        queue_.erase(it);
        ++stats_.events_dropped;
        break;
      }
    }
  }
  // No event to drop: a new event is dropped, a completion kept (there are
  // no more of them than commands taken).
  if (o.is_event && queue_.size() >= options_.max_queued_events) {
    ++stats_.events_dropped;
    return;
  }
  queue_.push_back(std::move(o));
  PumpLocked();
}

void MqttBridge::PumpLocked() {
  if (!connected_) return;
  for (Outgoing &o : queue_) {
    if (in_flight_ >= kInFlightWindow) break;
    if (o.mid != 0) continue;
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, o.topic.c_str(), static_cast<int>(o.payload.size()),
                          o.payload.data(), kQos, o.retain);
    if (rc != MOSQ_ERR_SUCCESS) break; // sent again after the reconnect
    o.mid = mid;
    ++in_flight_;
  }
}

MqttBridge::Stats MqttBridge::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s = stats_;
  s.connected = connected_;
  s.queued = queue_.size();
  return s;
}

void MqttBridge::OnConnect(mosquitto *, void *self_ptr, int rc) {
  auto *self = static_cast<MqttBridge *>(self_ptr);
  if (rc != 0) {
    if (self->log_)
      self->log_("warning", std::string("MQTT broker refused the connection: ") +
                                mosquitto_connack_string(rc));
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->connected_ = true;
  ++self->stats_.connects;
  static const char kOnline[] = "true";
  mosquitto_publish(self->mosq_, nullptr, self->OnlineTopic().c_str(), sizeof kOnline - 1, kOnline,
                    kQos, true);
  for (const auto &[unit, payload] : self->statuses_)
    mosquitto_publish(self->mosq_, nullptr, self->Topic(unit, "status").c_str(),
                      static_cast<int>(payload.size()), payload.data(), kQos, true);
  if (self->options_.accept_commands) {
    const std::string filter = "kavro/" + self->options_.site + "/+/command";
    mosquitto_subscribe(self->mosq_, nullptr, filter.c_str(), kQos);
  }
  // Whatever was in flight on the old connection goes out again.
  for (Outgoing &o : self->queue_)
    o.mid = 0;
  self->in_flight_ = 0;
  self->PumpLocked();
  if (self->log_) self->log_("info", "MQTT connected to " + self->endpoint_.host);
}

void MqttBridge::OnDisconnect(mosquitto *, void *self_ptr, int rc) {
  auto *self = static_cast<MqttBridge *>(self_ptr);
  const bool was = self->GetStats().connected;
  self->MarkDisconnected();
  if (was && rc != 0 && self->log_) self->log_("warning", "MQTT connection lost; reconnecting");
}

void MqttBridge::OnPublish(mosquitto *, void *self_ptr, int mid) {
  auto *self = static_cast<MqttBridge *>(self_ptr);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (mid == self->offline_mid_) self->offline_acked_ = true;
  for (auto it = self->queue_.begin(); it != self->queue_.end(); ++it) {
    if (it->mid == mid) {
      if (it->is_event) ++self->stats_.events_published;
      self->queue_.erase(it);
      if (self->in_flight_ > 0) --self->in_flight_;
      break;
    }
  }
  self->PumpLocked();
}

// The client library's own error lines (such as the TLS library's reason
// for a refused certificate), kept for the next connection warning.
void MqttBridge::OnLog(mosquitto *, void *self_ptr, int level, const char *text) {
  if (level != MOSQ_LOG_ERR || !text) return;
  auto *self = static_cast<MqttBridge *>(self_ptr);
  std::lock_guard<std::mutex> lock(self->error_mutex_);
  self->last_error_ = text;
}

void MqttBridge::OnMessage(mosquitto *, void *self_ptr, const mosquitto_message *message) {
  auto *self = static_cast<MqttBridge *>(self_ptr);
  if (!message || !message->topic) return;
  // kavro/<site>/<unit>/command
  const std::string topic = message->topic;
  const std::string prefix = "kavro/" + self->options_.site + "/";
  const std::string suffix = "/command";
  if (topic.size() <= prefix.size() + suffix.size() || topic.compare(0, prefix.size(), prefix) ||
      topic.compare(topic.size() - suffix.size(), suffix.size(), suffix))
    return;
  const std::string unit =
      topic.substr(prefix.size(), topic.size() - prefix.size() - suffix.size());
  bool known = false;
  for (const std::string &u : self->units_)
    known = known || u == unit;
  if (!known) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->stats_.commands_rejected;
    return; // no completion topics for names that are not units
  }
  // An empty message is what clears a retained one (and what a fleet page
  // sends to learn whether its account may write here): no command, and no
  // warning even when it comes with the retain flag.
  if (message->payloadlen == 0) return;
  // A retained command would run again at every connect: never run, counted,
  // and said once per unit.
  if (message->retain) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      ++self->stats_.retained_commands_ignored;
      first = self->retained_warned_.insert(topic).second;
    }
    if (first && self->log_)
      self->log_("warning", "a retained command on " + topic +
                                " is never run (it would run again at every connect); "
                                "clear it by publishing an empty retained message to that topic");
    return;
  }
  self->HandleCommand(unit, std::string_view(static_cast<const char *>(message->payload),
                                             static_cast<size_t>(message->payloadlen)));
}

void MqttBridge::HandleCommand(const std::string &unit, std::string_view payload) {
  // The one parse of the message, within the limits of every transport; one
  // too large is refused unread.
  nlohmann::json message;
  const kavrod::JsonProblem parsed = kavrod::ParseJsonMessage(payload, message);
  std::string problem;
  const char *status = kavrod::ack::kInvalidMessage; // the acknowledge's word, for the operator
  nlohmann::json request_id = nullptr;
  if (parsed == kavrod::JsonProblem::TooDeep)
    problem =
        "the command nests deeper than " + std::to_string(kavrod::kMaxMessageDepth) + " levels";
  else if (parsed != kavrod::JsonProblem::None || !message.is_object())
    problem = "the command is not a JSON object";
  else {
    if (message.contains("requestId")) request_id = message["requestId"];
    if (!request_id.is_number_integer()) {
      problem = "requestId must be an integer";
      status = kavrod::ack::kInvalidRequestId;
      request_id = nullptr;
    } else if (!message.contains("name") || !message["name"].is_string())
      problem = "name must be a command name string";
    else if (message.contains("payload") && !message["payload"].is_object())
      problem = "payload must be an object";
  }
  const nlohmann::json name =
      message.is_object() && message.contains("name") && message["name"].is_string()
          ? message["name"]
          : nlohmann::json();
  if (!problem.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.commands_rejected;
    ReplyLocked(unit, name, request_id,
                {kavrod::code::kInvalidData, problem, {{"status", status}}});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stats_.commands;
  }
  auto reply = [this, unit, request_id, name](kavrod::Completion completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReplyLocked(unit, name, request_id, completion);
  };
  if (sink_)
    sink_(unit, message, reply);
  else
    reply({kavrod::code::kUnsupported, "this service takes no commands", nlohmann::json::object()});
}

void MqttBridge::ReplyLocked(const std::string &unit, const nlohmann::json &name,
                             const nlohmann::json &request_id,
                             const kavrod::Completion &completion) {
  Outgoing o;
  o.topic = Topic(unit, "completion");
  o.payload = kavrod::CompletionMessage(name, request_id, completion);
  EnqueueLocked(std::move(o));
}

} // namespace kavro::service
