// kavrod with --mqtt against a real broker: the kavrod program as a
// process, mosquitto as the broker, mosquitto_sub and mosquitto_pub as the
// fleet's side, kavro-sim as a unit on a stable path.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt_test_support.h"

namespace {

using namespace kavro::mqtt_test;
using nlohmann::json;

constexpr char kStatus[] = "kavro/test/CardReader1/status";
constexpr char kCommand[] = "kavro/test/CardReader1/command";

// The JSON payload of a "topic payload" line from mosquitto_sub -v; an
// empty object for anything else (such as a line still being written).
json Payload(const std::string &line) {
  const size_t space = line.find(' ');
  json j = json::parse(space == std::string::npos ? "" : line.substr(space + 1), nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string TopicOf(const std::string &line) { return line.substr(0, line.find(' ')); }

// The lines on one topic.
std::vector<std::string> On(const std::vector<std::string> &lines, const std::string &topic) {
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (TopicOf(l) == topic) out.push_back(l);
  return out;
}

// Polls until pred holds for the subscriber's lines or the limit passes.
template <class Pred>
bool WaitFor(const Subscriber &sub, Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (pred(sub.Lines())) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return pred(sub.Lines());
}

bool HasStatus(const std::vector<std::string> &lines, const char *device) {
  for (const std::string &l : On(lines, kStatus)) {
    const json p = Payload(l);
    if (p.is_object() && p["common"]["device"] == device) return true;
  }
  return false;
}

// The completion with this requestId, if one came.
std::optional<json> CompletionFor(const std::vector<std::string> &lines, int64_t id) {
  for (const std::string &l : On(lines, "kavro/test/CardReader1/completion")) {
    const json p = Payload(l);
    if (p.is_object() && p["header"]["requestId"] == id) return p;
  }
  return std::nullopt;
}

// A plain HTTP/1.0 GET to the service on the loopback; returns the body.
std::string HttpGet(int port, const std::string &path) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
    const std::string req =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (write(s, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The value of one sample line of /metrics, or -1.
double Metric(const std::string &text, const std::string &sample) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, sample.size() + 1, sample + " ") == 0)
      return std::stod(line.substr(sample.size() + 1));
  return -1;
}

// kavrod on a free HTTP port, its log in a file.
class Kavrod {
public:
  Kavrod(const Broker &broker, std::vector<std::string> args)
      : log_(broker.dir() + "/kavrod-" + std::to_string(counter_++) + ".log") {
    std::vector<std::string> argv{KAVROD, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv, log_);
  }
  // The HTTP port from the log's "listening" entry.
  int Port() {
    for (int i = 0; i < 250 && port_ == 0; ++i) {
      std::istringstream in(ReadFile(log_));
      for (std::string line; std::getline(in, line);) {
        const json e = json::parse(line, nullptr, false);
        if (e.is_object() && e.value("msg", "") == "listening") {
          const std::string address = e["address"];
          port_ = std::stoi(address.substr(address.rfind(':') + 1));
        }
      }
      if (port_ == 0) std::this_thread::sleep_for(20ms);
    }
    return port_;
  }
  std::string Metrics() { return HttpGet(Port(), "/metrics"); }
  int Stop(int sig) { return process_->Stop(sig); }
  bool WaitExit(std::chrono::milliseconds limit) { return process_->WaitExit(limit); }
  pid_t Pid() const { return process_->pid(); }
  // The exit code after WaitExit, -1 for an end by a signal.
  int ExitStatus() const {
    const int s = process_->status();
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }
  std::string Log() const { return ReadFile(log_); }

private:
  static inline int counter_ = 0;
  std::string log_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(KavrodMqtt, StatusSoonAfterStartAndCommandsGetOneCompletionEach) {
  Broker broker;
  broker.Start();
  Subscriber all(broker, "kavro/test/#");
  const auto start = std::chrono::steady_clock::now();
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test", "--mqtt-commands"});
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return HasStatus(lines, "online"); }, 2s))
      << testing::PrintToString(all.Lines()) << kavrod.Log();
  std::cout << "status online after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";

  // A subscriber that comes later gets the status and the online flag: retained.
  Subscriber late(broker, "kavro/test/#");
  ASSERT_TRUE(WaitFor(
      late,
      [](const auto &lines) {
        return HasStatus(lines, "online") && !On(lines, "kavro/test/online").empty();
      },
      3s));
  const json status = Payload(On(late.Lines(), kStatus).back());
  EXPECT_EQ(status["kavro"]["name"], "CardReader1");
  EXPECT_TRUE(status["kavro"]["state"].is_string());
  EXPECT_NE(status["cardReader"]["media"], "unknown"); // the simulated unit's profile decodes it
  EXPECT_TRUE(status["since"].is_string());
  // What a fleet view reads: the kiosk takes commands, and the bin's level
  // with its settings (none configured: 0, and a known count is "ok").
  EXPECT_EQ(status["kavro"]["mqttCommands"], true);
  EXPECT_EQ(status["kavro"]["binCapacity"], 0);
  EXPECT_EQ(status["kavro"]["binThreshold"], 0);
  EXPECT_EQ(status["kavro"]["binStatus"], "ok");
  EXPECT_EQ(On(late.Lines(), "kavro/test/online")[0], "kavro/test/online true");

  Publish(broker, kCommand, R"({"requestId": 41, "name": "Kavro.QueryState", "payload": {}})");
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return CompletionFor(lines, 41).has_value(); }, 5s))
      << testing::PrintToString(all.Lines());
  const json c = *CompletionFor(all.Lines(), 41);
  EXPECT_EQ(c["header"]["type"], "completion");
  EXPECT_EQ(c["header"]["name"], "Kavro.QueryState");
  EXPECT_EQ(c["header"]["completionCode"], "success");
  EXPECT_FALSE(c["payload"].contains("completionCode"));
  EXPECT_EQ(c["payload"]["result"], 0);
  EXPECT_EQ(c["payload"]["resultName"], "KV_OK");
  ASSERT_TRUE(c["payload"]["trace"].is_array());
  ASSERT_FALSE(c["payload"]["trace"].empty());
  EXPECT_EQ(c["payload"]["trace"][0].get<std::string>().rfind("TX:", 0), 0u);
  // The result goes out as an event too, in the WebSocket completion's shape.
  bool event = false;
  for (const std::string &l : On(all.Lines(), "kavro/test/CardReader1/event")) {
    const json e = Payload(l);
    event = event || (e["header"]["type"] == "completion" && e["header"]["requestId"] == 41 &&
                      e["payload"]["trace"] == c["payload"]["trace"]);
  }
  EXPECT_TRUE(event);

  // Messages the service refuses: each gets exactly one error completion.
  struct Bad {
    int64_t id;
    const char *message;
    const char *code;
  } bad[] = {
      {42, R"({"requestId": 42, "name": "Kavro.NoSuchCommand"})", "unsupportedCommand"},
      {43, R"({"requestId": 43, "name": "Kavro.SetAutoEjectTime", "payload": {"param": 300}})",
       "invalidData"},
      {44, R"({"requestId": 44, "name": "Kavro.QueryState", "payload": {"extra": 1}})",
       "invalidData"},
      {45, R"({"requestId": 45, "name": "Kavro.QueryState", "timeout": "soon"})", "invalidData"},
      {0, R"({"requestId": 0, "name": "Kavro.QueryState"})", "invalidData"},
      {46, R"({"requestId": 46, "name": "CardReader.Move", "payload": {"to": "unit7"}})",
       "invalidData"},
      // Versions belong to a connection, which MQTT has not.
      {47,
       R"({"requestId": 47, "name": "Common.SetVersions", "payload": {"commands": {"Common.Status": 2}}})",
       "unsupportedCommand"},
  };
  for (const Bad &b : bad)
    Publish(broker, kCommand, b.message);
  Publish(broker, kCommand, "{not json");
  ASSERT_TRUE(WaitFor(
      all,
      [&](const auto &lines) {
        return On(lines, "kavro/test/CardReader1/completion").size() == 2 + std::size(bad);
      },
      5s))
      << testing::PrintToString(all.Lines());
  for (const Bad &b : bad) {
    const auto got = CompletionFor(all.Lines(), b.id);
    ASSERT_TRUE(got) << b.message;
    EXPECT_EQ((*got)["header"]["completionCode"], b.code) << b.message;
    EXPECT_TRUE((*got)["header"]["errorDescription"].is_string()) << b.message;
  }

  // The broker's command went through the service: counted there, as a
  // WebSocket client's would be.
  const std::string metrics = kavrod.Metrics();
  EXPECT_EQ(Metric(metrics, R"(kavrod_commands_total{unit="CardReader1",name="Kavro.QueryState",)"
                            R"(result="success"})"),
            1)
      << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_connected"), 1);
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_events_dropped_total"), 0);
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_commands_rejected_total"), 1); // the one that is not JSON

  // SIGTERM: the service says it goes offline and exits 0.
  Subscriber online(broker, "kavro/test/online");
  const int status_code = kavrod.Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << kavrod.Log();
  ASSERT_TRUE(WaitFor(
      online,
      [](const auto &lines) { return !lines.empty() && lines.back() == "kavro/test/online false"; },
      3s))
      << testing::PrintToString(online.Lines());
}

// The unsolicited events of the unit, named as their header says.
std::vector<json> Unsolicited(const std::vector<std::string> &lines, const std::string &name) {
  std::vector<json> out;
  for (const std::string &l : On(lines, "kavro/test/CardReader1/event")) {
    const json e = Payload(l);
    if (e.contains("header") && e["header"]["type"] == "unsolicited" && e["header"]["name"] == name)
      out.push_back(e);
  }
  return out;
}

// The media and storage events take the status event's way to the unit's
// events topic: once each, with no requestId.
TEST(KavrodMqtt, MediaAndStorageEventsGoToTheEventsTopicOnce) {
  Broker broker;
  broker.Start();
  Subscriber all(broker, "kavro/test/#");
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test", "--mqtt-commands"});
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return HasStatus(lines, "online"); }, 10s))
      << testing::PrintToString(all.Lines()) << kavrod.Log();
  // Until the unit first answers its status is not known: starting, never
  // noDevice (its port is there).
  for (const std::string &l : On(all.Lines(), kStatus)) {
    const json device = Payload(l)["common"]["device"];
    if (device == "online") break;
    EXPECT_EQ(device, "starting") << l;
  }
  const size_t detected = Unsolicited(all.Lines(), "CardReader.MediaDetectedEvent").size();

  // The simulated unit starts with a card at the slot: a reset finds it there.
  Publish(broker, kCommand,
          R"({"requestId": 1, "name": "CardReader.Reset", "payload": {"to": "currentPosition"}})");
  ASSERT_TRUE(WaitFor(
      all,
      [&](const auto &lines) {
        return Unsolicited(lines, "CardReader.MediaDetectedEvent").size() > detected;
      },
      10s))
      << testing::PrintToString(all.Lines());
  const json found = Unsolicited(all.Lines(), "CardReader.MediaDetectedEvent").back();
  EXPECT_EQ(found["payload"], json({{"position", "exit"}}));
  EXPECT_FALSE(found["header"].contains("requestId"));

  // A capture: the bin count goes from 0 to 1.
  Publish(broker, kCommand,
          R"({"requestId": 2, "name": "CardReader.Move", "payload": {"to": "unit1"}})");
  Publish(broker, kCommand, R"({"requestId": 3, "name": "Kavro.QueryState"})");
  const auto changed = [](const std::vector<std::string> &lines) {
    return Unsolicited(lines, "Storage.StorageChangedEvent");
  };
  ASSERT_TRUE(WaitFor(
      all, [&](const auto &lines) { return !changed(lines).empty(); }, 10s))
      << testing::PrintToString(all.Lines());
  Publish(broker, kCommand, R"({"requestId": 4, "name": "Kavro.QueryState"})");
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return CompletionFor(lines, 4).has_value(); }, 10s));
  ASSERT_EQ(changed(all.Lines()).size(), 1u) << testing::PrintToString(all.Lines());
  EXPECT_EQ(changed(all.Lines())[0]["payload"]["unit1"]["card"]["status"]["count"], 1);
}

TEST(KavrodMqtt, CommandsAreRefusedWithoutTheFlag) {
  Broker broker;
  broker.Start();
  Subscriber all(broker, "kavro/test/#");
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test"});
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return HasStatus(lines, "online"); }, 5s));
  // The status says so, for a fleet view to show commands as unavailable.
  EXPECT_EQ(Payload(On(all.Lines(), kStatus).back())["kavro"]["mqttCommands"], false);
  Publish(broker, kCommand, R"({"requestId": 1, "name": "Kavro.EjectCardOut"})");
  Publish(broker, kCommand, R"({"requestId": 2, "name": "Kavro.QueryState"})");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(On(all.Lines(), "kavro/test/CardReader1/completion").empty())
      << testing::PrintToString(all.Lines());
  const std::string metrics = kavrod.Metrics();
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_commands_total"), 0) << metrics;
  EXPECT_EQ(metrics.find("Kavro.EjectCardOut"), std::string::npos);
}

// The header's requestId of an event line, or null (unsolicited events have none).
json RequestIdOf(const std::string &line) {
  const json e = Payload(line);
  const auto h = e.find("header");
  if (h == e.end() || !h->is_object() || !h->contains("requestId")) return nullptr;
  return (*h)["requestId"];
}

// A card taken in over MQTT: the command's execution events reach the
// unit's events topic with its requestId, before its completion; a Cancel
// from the broker ends a wait the broker started.
TEST(KavrodMqtt, ReadRawDataEventsAndCancelFromTheBroker) {
  Broker broker;
  broker.Start();
  Subscriber all(broker, "kavro/test/#");
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test", "--mqtt-commands"});
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return HasStatus(lines, "online"); }, 5s))
      << kavrod.Log();
  // The built-in unit's card waits at the slot.
  Publish(broker, kCommand, R"({"requestId": 61, "name": "CardReader.ReadRawData"})");
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return CompletionFor(lines, 61).has_value(); }, 10s))
      << testing::PrintToString(all.Lines());
  EXPECT_EQ((*CompletionFor(all.Lines(), 61))["header"]["completionCode"], "success");
  std::vector<std::string> names;
  for (const std::string &l : On(all.Lines(), "kavro/test/CardReader1/event")) {
    if (RequestIdOf(l) != 61) continue;
    const json e = Payload(l);
    names.push_back(e["header"]["type"] == "event" ? e["header"]["name"].get<std::string>()
                                                   : e["header"]["type"].get<std::string>());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CardReader.InsertCardEvent",
                                             "CardReader.MediaInsertedEvent", "completion"}));

  // The card out of the unit, a wait for the next one, ended by a Cancel.
  Publish(broker, kCommand, R"({"requestId": 62, "name": "Kavro.EjectCardOut"})");
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return CompletionFor(lines, 62).has_value(); }, 5s));
  Publish(broker, kCommand, R"({"requestId": 63, "name": "CardReader.ReadRawData"})");
  ASSERT_TRUE(WaitFor(
      all,
      [](const auto &lines) {
        for (const std::string &l : On(lines, "kavro/test/CardReader1/event"))
          if (RequestIdOf(l) == 63) return true;
        return false;
      },
      5s));
  Publish(broker, kCommand,
          R"({"requestId": 64, "name": "Common.Cancel", "payload": {"requestIds": [63]}})");
  ASSERT_TRUE(WaitFor(
      all,
      [](const auto &lines) {
        return CompletionFor(lines, 63).has_value() && CompletionFor(lines, 64).has_value();
      },
      5s))
      << testing::PrintToString(all.Lines());
  EXPECT_EQ((*CompletionFor(all.Lines(), 63))["header"]["completionCode"], "canceled");
  EXPECT_EQ((*CompletionFor(all.Lines(), 64))["header"]["completionCode"], "success");
  Publish(broker, kCommand, R"({"requestId": 65, "name": "Common.Cancel"})");
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return CompletionFor(lines, 65).has_value(); }, 5s));
  const json none = *CompletionFor(all.Lines(), 65);
  EXPECT_EQ(none["header"]["completionCode"], "commandErrorCode");
  EXPECT_EQ(none["payload"]["errorCode"], "noMatchingRequestIDs");
}

// A command kept retained at the broker comes again with every connect:
// it is never run, only counted, and the log says so once with the cure.
// A live command still runs, and the empty retained message that clears
// the topic is no command at all.
TEST(KavrodMqtt, ARetainedCommandIsNeverRun) {
  Broker broker; // persistent: the retained command outlives a restart
  broker.Start();
  Publish(broker, kCommand, R"({"requestId": 9, "name": "Kavro.CaptureCardOut"})", true);
  Subscriber all(broker, "kavro/test/#");
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test", "--mqtt-commands"});
  const auto metric_becomes = [&](const char *sample, double value) {
    for (int i = 0; i < 500; ++i) {
      if (Metric(kavrod.Metrics(), sample) == value) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  constexpr char kIgnored[] = "kavrod_mqtt_retained_commands_ignored_total";
  ASSERT_TRUE(metric_becomes(kIgnored, 1)) << kavrod.Metrics() << kavrod.Log();

  broker.StopGracefully(); // the reconnect gets the retained command again
  broker.Start();
  ASSERT_TRUE(metric_becomes("kavrod_mqtt_connects_total", 2)) << kavrod.Log();
  ASSERT_TRUE(metric_becomes(kIgnored, 2)) << kavrod.Metrics();

  Subscriber after(broker, "kavro/test/#");
  Publish(broker, kCommand, "", true); // clears the retained command
  Publish(broker, kCommand, R"({"requestId": 10, "name": "Kavro.QueryState"})");
  ASSERT_TRUE(WaitFor(
      after, [](const auto &lines) { return CompletionFor(lines, 10).has_value(); }, 5s))
      << testing::PrintToString(after.Lines()) << kavrod.Log();
  EXPECT_TRUE(On(all.Lines(), "kavro/test/CardReader1/completion").empty())
      << testing::PrintToString(all.Lines());
  EXPECT_EQ(On(after.Lines(), "kavro/test/CardReader1/completion").size(), 1u)
      << testing::PrintToString(after.Lines());

  const std::string metrics = kavrod.Metrics();
  EXPECT_EQ(metrics.find("Kavro.CaptureCardOut"), std::string::npos) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_commands_total"), 1) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_commands_rejected_total"), 0) << metrics;
  EXPECT_EQ(Metric(metrics, kIgnored), 2) << metrics;
  std::vector<std::string> warnings;
  std::istringstream log(kavrod.Log());
  for (std::string line; std::getline(log, line);)
    if (line.find("retained") != std::string::npos) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u) << kavrod.Log();
  for (const char *says :
       {"warn", "kavro/test/CardReader1/command", "never run", "empty retained message"})
    EXPECT_NE(warnings[0].find(says), std::string::npos) << says << ": " << warnings[0];
}

// A broker whose TCP handshake never completes (its accept queue is full)
// leaves the bridge's connect pending: SIGTERM still ends kavrod promptly,
// well inside systemd's stop timeout.
TEST(KavrodMqtt, SigtermEndsKavrodWhileTheBrokerNeverAnswers) {
  Broker broker; // not started: only its folder for the log
  HangingListener hanging;
  Kavrod kavrod(broker, {"--mqtt", hanging.url(), "--site", "test"});
  ASSERT_GT(kavrod.Port(), 0) << kavrod.Log();
  bool pending = false;
  for (int i = 0; i < 500 && !pending; ++i) {
    pending = !hanging.PendingClients().empty();
    if (!pending) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pending) << "kavrod's connect did not reach the listener\n" << kavrod.Log();
  kill(kavrod.Pid(), SIGTERM);
  ASSERT_TRUE(kavrod.WaitExit(20s)) << "kavrod still running 20 s after SIGTERM\n" << kavrod.Log();
  EXPECT_EQ(kavrod.ExitStatus(), 0) << kavrod.Log();
}

TEST(KavrodMqtt, TheLastWillTellsTheFleetOfAKill) {
  Broker broker;
  broker.Start();
  Subscriber online(broker, "kavro/test/online");
  Kavrod kavrod(broker, {"--mqtt", broker.url(), "--site", "test"});
  ASSERT_TRUE(WaitFor(
      online,
      [](const auto &lines) { return !lines.empty() && lines.back() == "kavro/test/online true"; },
      5s));
  kavrod.Stop(SIGKILL);
  ASSERT_TRUE(WaitFor(
      online,
      [](const auto &lines) { return !lines.empty() && lines.back() == "kavro/test/online false"; },
      5s))
      << testing::PrintToString(online.Lines());
  // Retained: a dashboard that looks later sees it too.
  Subscriber later(broker, "kavro/test/online");
  EXPECT_EQ(later.WaitLines(1, 3s), std::vector<std::string>{"kavro/test/online false"});
}

// The broker goes away while the unit's port is lost and comes back: the
// service keeps serving its local clients, queues the events (room for one
// here: the older dropped and counted), and after the broker's restart the
// retained status is there again, though the broker forgot it, and the
// queued event is delivered.
TEST(KavrodMqtt, ABrokerRestartIsSurvivedAndTheRetainedStatusIsBack) {
  Broker broker(false);
  broker.Start();
  const std::string link = broker.dir() + "/unit";
  auto sim = std::make_unique<Process>(
      std::vector<std::string>{KAVRO_SIM, "--link", link, "--enabled", "--quiet"},
      broker.dir() + "/sim.log");
  for (int i = 0; i < 250 && access(link.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(20ms);
  std::ofstream(broker.dir() + "/kavrod.json")
      << json{{"units", {{{"name", "CardReader1"}, {"port", link}, {"profile", "kavro-sim"}}}},
              {"mqtt", {{"url", broker.url()}, {"site", "test"}, {"maxQueuedEvents", 1}}}};
  Subscriber first(broker, "kavro/test/#");
  Kavrod kavrod(broker, {"--config", broker.dir() + "/kavrod.json"});
  ASSERT_TRUE(WaitFor(
      first, [](const auto &lines) { return HasStatus(lines, "online"); }, 5s))
      << kavrod.Log();
  first.Stop();

  broker.Stop();
  const auto healthz = [&] {
    return json::parse(HttpGet(kavrod.Port(), "/healthz"), nullptr, false);
  };
  const auto device_becomes = [&](const char *device) {
    for (int i = 0; i < 250; ++i) {
      const json h = healthz();
      if (h.is_object() && h["units"][0]["device"] == device) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  sim.reset(); // the port goes away: two events, offline and back
  ASSERT_TRUE(device_becomes("noDevice")) << healthz();
  sim = std::make_unique<Process>(
      std::vector<std::string>{KAVRO_SIM, "--link", link, "--enabled", "--quiet"},
      broker.dir() + "/sim2.log");
  ASSERT_TRUE(device_becomes("online")) << healthz();
  std::string metrics = kavrod.Metrics();
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_connected"), 0) << metrics;
  EXPECT_GE(Metric(metrics, "kavrod_mqtt_events_dropped_total"), 1) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_queued"), 1) << metrics;

  const double published = Metric(metrics, "kavrod_mqtt_events_published_total");

  broker.Start();
  Subscriber after(broker, "kavro/test/#");
  ASSERT_TRUE(WaitFor(
      after,
      [](const auto &lines) {
        return HasStatus(lines, "online") && !On(lines, "kavro/test/online").empty();
      },
      10s))
      << testing::PrintToString(after.Lines()) << kavrod.Log();
  EXPECT_EQ(On(after.Lines(), "kavro/test/online").back(), "kavro/test/online true");
  // The event kept while away reaches the broker.
  for (int i = 0; i < 250 && Metric(kavrod.Metrics(), "kavrod_mqtt_queued") != 0; ++i)
    std::this_thread::sleep_for(20ms);
  metrics = kavrod.Metrics();
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_queued"), 0) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_events_published_total"), published + 1) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_connected"), 1) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_connects_total"), 2) << metrics;
}

// 16 simulated units, each on its own port, take 10 commands a second
// each from the broker for 60 s: every command gets exactly one completion
// and one result event, all at QoS 1, none lost or doubled.
TEST(KavrodMqtt, SixteenUnitsAtTenCommandsASecondLoseNoEvent) {
  constexpr int kUnits = 16, kSeconds = 60, kPerSecond = 10;
  Broker broker;
  broker.Start();
  std::vector<std::unique_ptr<Process>> sims;
  json units = json::array();
  for (int u = 1; u <= kUnits; ++u) {
    const std::string link = broker.dir() + "/unit" + std::to_string(u);
    sims.push_back(std::make_unique<Process>(
        std::vector<std::string>{KAVRO_SIM, "--link", link, "--enabled", "--quiet"},
        broker.dir() + "/sim" + std::to_string(u) + ".log"));
    for (int i = 0; i < 250 && access(link.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(20ms);
    units.push_back({{"name", "CardReader" + std::to_string(u)}, {"port", link}});
  }
  std::ofstream(broker.dir() + "/kavrod.json") << json{
      {"units", units},
      {"mqtt",
       {{"url", broker.url()}, {"site", "test"}, {"commands", true}, {"maxQueuedEvents", 10000}}}};
  Subscriber out(broker, "kavro/test/+/completion", {"-t", "kavro/test/+/event"});
  Kavrod kavrod(broker, {"--config", broker.dir() + "/kavrod.json"});
  ASSERT_TRUE(WaitFor(
      out,
      [](const auto &lines) {
        std::set<std::string> online;
        for (const std::string &l : lines)
          if (Payload(l)["payload"]["common"]["device"] == "online") online.insert(TopicOf(l));
        return online.size() == kUnits;
      },
      10s))
      << kavrod.Log();

  std::vector<FILE *> publishers;
  for (int u = 1; u <= kUnits; ++u) {
    const std::string cmd = std::string(KAVRO_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " +
                            std::to_string(broker.port()) + " -q 1 -l -t kavro/test/CardReader" +
                            std::to_string(u) + "/command";
    publishers.push_back(popen(cmd.c_str(), "w"));
    ASSERT_NE(publishers.back(), nullptr);
  }
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 1; tick <= kSeconds * kPerSecond; ++tick) {
    for (FILE *p : publishers) {
      std::fprintf(p, "{\"requestId\": %d, \"name\": \"Kavro.QueryState\"}\n", tick);
      std::fflush(p);
    }
    std::this_thread::sleep_until(start + tick * 1000ms / kPerSecond);
  }
  for (FILE *p : publishers)
    EXPECT_EQ(pclose(p), 0);

  const size_t expected = kUnits * kSeconds * kPerSecond;
  std::set<std::pair<std::string, int64_t>> completions, events;
  size_t completion_lines = 0, event_lines = 0;
  const auto count = [&](const std::vector<std::string> &lines) {
    completions.clear();
    events.clear();
    completion_lines = event_lines = 0;
    for (const std::string &l : lines) {
      const std::string topic = TopicOf(l);
      const json p = Payload(l);
      if (topic.size() > 11 && topic.compare(topic.size() - 11, 11, "/completion") == 0) {
        ++completion_lines;
        if (p["payload"]["result"] == 0) completions.insert({topic, p["header"]["requestId"]});
      } else if (p["header"]["type"] == "completion") {
        ++event_lines;
        if (p["payload"]["result"] == 0) events.insert({topic, p["header"]["requestId"]});
      }
    }
    return completions.size() == expected && events.size() == expected;
  };
  EXPECT_TRUE(WaitFor(out, count, 30s));
  EXPECT_EQ(completions.size(), expected);
  EXPECT_EQ(events.size(), expected);
  EXPECT_EQ(completion_lines, expected); // none doubled
  EXPECT_EQ(event_lines, expected);
  const std::string metrics = kavrod.Metrics();
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_events_dropped_total"), 0) << metrics;
  EXPECT_EQ(Metric(metrics, "kavrod_mqtt_commands_total"), expected) << metrics;
}

// Runs a shell command line; true when it exits 0.
bool Shell(const std::string &command) { return std::system(command.c_str()) == 0; }

// mqtts:// with a CA of the test's own and a broker that wants a password:
// kavrod connects with the credentials file and checks the broker's
// certificate; a CA that did not sign it, or a wrong password, keeps it out,
// and the password shows nowhere.
TEST(KavrodMqtt, TlsWithACaFileAndCredentials) {
  Broker broker;
  const std::string d = broker.dir();
  ASSERT_TRUE(Shell("cd " + d +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=kavro-test-ca 2>/dev/null"
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout other.key -out other.pem -days 2 -subj /CN=other-ca 2>/dev/null"
                    " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
                    " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.txt"
                    " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                    " -out server.pem -days 2 -extfile san.txt 2>/dev/null"
                    " && " KAVRO_MOSQUITTO_PASSWD " -b -c passwd kiosk hunter2"));
  broker.Configure("cafile " + d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                   "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
  broker.Start();
  std::ofstream(d + "/creds.json") << R"({"username": "kiosk", "password": "hunter2"})";
  std::ofstream(d + "/wrong.json") << R"({"username": "kiosk", "password": "wrong"})";
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(broker.port());
  Subscriber all(broker, "kavro/test/#",
                 {"--cafile", d + "/ca.pem", "-u", "kiosk", "-P", "hunter2"});

  {
    Kavrod other_ca(broker, {"--mqtt", url, "--site", "test", "--mqtt-ca", d + "/other.pem",
                             "--mqtt-credentials", d + "/creds.json"});
    Kavrod wrong(broker, {"--mqtt", url, "--site", "test", "--mqtt-ca", d + "/ca.pem",
                          "--mqtt-credentials", d + "/wrong.json"});
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(all.Lines().empty()) << testing::PrintToString(all.Lines());
    EXPECT_EQ(Metric(other_ca.Metrics(), "kavrod_mqtt_connected"), 0);
    EXPECT_EQ(Metric(wrong.Metrics(), "kavrod_mqtt_connected"), 0);
    EXPECT_NE(other_ca.Log().find("certificate verify failed"), std::string::npos)
        << other_ca.Log();
    EXPECT_NE(wrong.Log().find("not authorised"), std::string::npos) << wrong.Log();
    EXPECT_EQ(wrong.Log().find("wrong\""), std::string::npos);
  }

  Kavrod kavrod(broker, {"--mqtt", url, "--site", "test", "--mqtt-ca", d + "/ca.pem",
                         "--mqtt-credentials", d + "/creds.json"});
  ASSERT_TRUE(WaitFor(
      all, [](const auto &lines) { return HasStatus(lines, "online"); }, 5s))
      << kavrod.Log() << ReadFile(d + "/broker.log");
  EXPECT_EQ(kavrod.Log().find("hunter2"), std::string::npos);
}

TEST(KavrodMqtt, BadSettingsAreRefusedAtStart) {
  Broker broker; // not started: nothing connects
  const std::string dir = broker.dir();
  std::ofstream(dir + "/creds.json") << R"({"username": "kiosk", "password": "hunter2"})";
  std::ofstream(dir + "/bad-section.json")
      << R"({"units": [{"name": "CardReader1", "port": "@sim"}], "mqtt": {"url": 5}})";
  std::ofstream(dir + "/unknown-field.json")
      << R"({"units": [{"name": "CardReader1", "port": "@sim"}], "mqtt": {"broker": "x"}})";
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--mqtt", "http://127.0.0.1:1883"}, "mqtt://"},
      {{"--mqtt", "mqtt://kiosk:pw@127.0.0.1"}, "credentials file"},
      {{"--mqtt", broker.url(), "--site", "a/b"}, "topic level"},
      {{"--mqtt", broker.url(), "--mqtt-credentials", dir + "/missing.json"}, "cannot read"},
      {{"--mqtt", broker.url(), "--mqtt-ca", dir + "/creds.json"}, "mqtts://"},
      {{"--site", "test"}, "need a broker"},
      {{"--mqtt-commands"}, "need a broker"},
      {{"--config", dir + "/bad-section.json"}, "mqtt.url"},
      {{"--config", dir + "/unknown-field.json"}, "unknown field 'broker'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--check-config");
    Kavrod kavrod(broker, args);
    ASSERT_TRUE(kavrod.WaitExit(5s)) << testing::PrintToString(c.args);
    const std::string log = kavrod.Log();
    EXPECT_NE(log.find(c.says), std::string::npos) << testing::PrintToString(c.args) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos);
  }
  // Good settings with a credentials file pass the check; the password is never printed.
  Kavrod good(broker, {"--mqtt", broker.url(), "--mqtt-credentials", dir + "/creds.json",
                       "--check-config"});
  ASSERT_TRUE(good.WaitExit(5s));
  EXPECT_NE(good.Log().find("is valid"), std::string::npos) << good.Log();
  EXPECT_NE(good.Log().find("reporting to " + broker.url() + " as site "), std::string::npos)
      << good.Log();
  EXPECT_EQ(good.Log().find("hunter2"), std::string::npos);
}

} // namespace
