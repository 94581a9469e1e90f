// The MQTT bridge against a real broker (Debian's mosquitto on a loopback
// port) with mosquitto_sub and mosquitto_pub as the peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_bridge.h"
#include "mqtt_test_support.h"

namespace {

using namespace std::chrono_literals;
using kavro::service::MqttBridge;
using kavro::service::MqttOptions;
using nlohmann::json;
using namespace kavro::mqtt_test;

MqttOptions Options(const Broker &b, bool commands = false) {
  MqttOptions o;
  o.url = b.url();
  o.site = "test";
  o.accept_commands = commands;
  return o;
}

// Waits until the bridge's statistics satisfy `done`, or the limit passes.
template <typename Done>
bool WaitStats(const MqttBridge &bridge, Done done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done(bridge.GetStats()) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  return done(bridge.GetStats());
}

bool WaitConnected(const MqttBridge &bridge, std::chrono::milliseconds limit = 5s) {
  return WaitStats(
      bridge, [](const auto &stats) { return stats.connected; }, limit);
}

TEST(MqttOptions, UrlsSitesAndCredentialsAreChecked) {
  struct Case {
    const char *url;
    const char *site;
    bool ok;
  } cases[] = {
      {"mqtt://127.0.0.1:1883", "kiosk-7", true},
      {"mqtts://broker.example:8883", "kiosk-7", true},
      {"mqtt://[::1]:1883", "k", true},
      {"http://127.0.0.1:1883", "k", false},
      {"mqtt://user:secret@127.0.0.1", "k", false},
      {"mqtt://127.0.0.1:99999", "k", false},
      {"mqtt://127.0.0.1/path", "k", false},
      {"127.0.0.1:1883", "k", false},
      {"mqtt://127.0.0.1", "a/b", false},
      {"mqtt://127.0.0.1", "a+", false},
      {"mqtt://127.0.0.1", "#", false},
      {"mqtt://127.0.0.1", "", false},
      {"mqtt://127.0.0.1", "two words", false},
  };
  for (const Case &c : cases) {
    MqttOptions o;
    o.url = c.url;
    o.site = c.site;
    EXPECT_EQ(kavro::service::CheckMqttOptions(o).empty(), c.ok) << c.url << " " << c.site;
  }
  kavro::service::MqttEndpoint e;
  ASSERT_EQ(kavro::service::ParseMqttUrl("mqtts://h", e), "");
  EXPECT_EQ(e.port, 8883);
  EXPECT_TRUE(e.tls);

  const std::string dir = TempDir();
  std::ofstream(dir + "/good") << R"({"username": "kiosk", "password": "s3cret"})";
  std::ofstream(dir + "/bad") << R"({"user": "kiosk"})";
  std::string user, password;
  EXPECT_EQ(kavro::service::ReadMqttCredentials(dir + "/good", user, password), "");
  EXPECT_EQ(user, "kiosk");
  EXPECT_EQ(password, "s3cret");
  const std::string bad = kavro::service::ReadMqttCredentials(dir + "/bad", user, password);
  EXPECT_NE(bad, "");
  EXPECT_EQ(bad.find("s3cret"), std::string::npos);
  EXPECT_NE(kavro::service::ReadMqttCredentials(dir + "/missing", user, password), "");
}

TEST(MqttBridge, PublishesRetainedStatusAndOnlineFlagAndOfflineOnStop) {
  Broker broker;
  broker.Start();
  {
    MqttBridge bridge(Options(broker), {"CardReader1"}, nullptr, nullptr);
    bridge.SetStatus("CardReader1", {{"device", "online"}});
    ASSERT_EQ(bridge.Start(), "");
    ASSERT_TRUE(WaitConnected(bridge));
    std::this_thread::sleep_for(200ms);
    // A subscriber that arrives later gets both retained messages.
    Subscriber late(broker, "kavro/test/#");
    const auto lines = late.WaitLines(2, 3s);
    const std::set<std::string> got(lines.begin(), lines.end());
    EXPECT_TRUE(got.count("kavro/test/online true")) << testing::PrintToString(lines);
    EXPECT_TRUE(got.count(R"(kavro/test/CardReader1/status {"device":"online"})"))
        << testing::PrintToString(lines);
    bridge.Stop();
  }
  Subscriber after(broker, "kavro/test/online");
  const auto lines = after.WaitLines(1, 3s);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "kavro/test/online false");
}

TEST(MqttBridge, CommandsReachTheSinkAndGetOneCompletionEach) {
  Broker broker;
  broker.Start();
  std::atomic<int> calls{0};
  MqttBridge bridge(
      Options(broker, true), {"CardReader1"},
      [&](const std::string &unit, const json &message, MqttBridge::Reply reply) {
        ++calls;
        reply({"success", "", {{"unit", unit}, {"echo", message["name"]}, {"result", 0}}});
      },
      nullptr);
  ASSERT_EQ(bridge.Start(), "");
  ASSERT_TRUE(WaitConnected(bridge));
  std::this_thread::sleep_for(200ms); // subscribed
  Subscriber completions(broker, "kavro/test/CardReader1/completion");

  Publish(broker, "kavro/test/CardReader1/command",
          R"({"requestId": 7, "name": "Kavro.QueryState", "payload": {}})");
  auto lines = completions.WaitLines(1, 3s);
  ASSERT_EQ(lines.size(), 1u);
  const json c = json::parse(lines[0].substr(lines[0].find(' ') + 1));
  EXPECT_EQ(c["header"], json({{"type", "completion"},
                               {"name", "Kavro.QueryState"},
                               {"requestId", 7},
                               {"version", "2.0"},
                               {"completionCode", "success"}}));
  EXPECT_EQ(c["payload"],
            json({{"unit", "CardReader1"}, {"echo", "Kavro.QueryState"}, {"result", 0}}));

  // Malformed messages get an error completion and never reach the sink.
  const char *bad[] = {
      "not json",
      "[1, 2]",
      R"({"name": "Kavro.QueryState"})",
      R"({"requestId": "7", "name": "Kavro.QueryState"})",
      R"({"requestId": 8})",
      R"({"requestId": 9, "name": "Kavro.QueryState", "payload": [1]})",
      R"({"requestId": 10, "name": "Kavro.QueryState", "payload": {"a": [[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]}})",
  };
  for (const char *payload : bad)
    Publish(broker, "kavro/test/CardReader1/command", payload);
  // A unit that is not configured gets nothing, not even a completion topic.
  Publish(broker, "kavro/test/Nobody/command", R"({"requestId": 1, "name": "Kavro.QueryState"})");
  lines = completions.WaitLines(1 + std::size(bad), 3s);
  ASSERT_EQ(lines.size(), 1 + std::size(bad));
  // The acknowledge's word a WebSocket client would get goes with each: a
  // missing or string id is an invalid request id, not an invalid message.
  size_t bad_ids = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const json e = json::parse(lines[i].substr(lines[i].find(' ') + 1));
    EXPECT_EQ(e["header"]["type"], "completion") << lines[i];
    EXPECT_EQ(e["header"]["completionCode"], "invalidData") << lines[i];
    EXPECT_TRUE(e["header"]["errorDescription"].is_string()) << lines[i];
    EXPECT_FALSE(e["payload"].contains("completionCode")) << lines[i];
    const bool bad_id = e["header"]["errorDescription"] == "requestId must be an integer";
    bad_ids += bad_id;
    EXPECT_EQ(e["payload"]["status"], bad_id ? "invalidRequestID" : "invalidMessage") << lines[i];
  }
  EXPECT_EQ(bad_ids, 2u);
  EXPECT_EQ(calls.load(), 1);
  // The unconfigured unit's message has no completion to wait for: it is
  // counted when the bridge gets to it.
  EXPECT_TRUE(WaitStats(
      bridge, [&](const auto &stats) { return stats.commands_rejected >= std::size(bad) + 1; }));
  EXPECT_EQ(bridge.GetStats().commands_rejected, std::size(bad) + 1);
}

TEST(MqttBridge, WithoutCommandsAllowedNothingIsSubscribed) {
  Broker broker;
  broker.Start();
  std::atomic<int> calls{0};
  MqttBridge bridge(
      Options(broker, false), {"CardReader1"},
      [&](const std::string &, const json &, MqttBridge::Reply reply) {
        ++calls;
        reply({"success", "", json::object()});
      },
      nullptr);
  ASSERT_EQ(bridge.Start(), "");
  ASSERT_TRUE(WaitConnected(bridge));
  Subscriber completions(broker, "kavro/test/+/completion");
  Publish(broker, "kavro/test/CardReader1/command",
          R"({"requestId": 1, "name": "Kavro.EjectCardOut"})");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(completions.Lines().empty());
}

TEST(MqttBridge, ABrokerDownAtStartIsRetriedAndTheQueueIsBounded) {
  Broker broker; // not started yet
  MqttOptions o = Options(broker);
  o.max_queued_events = 100;
  MqttBridge bridge(o, {"CardReader1"}, nullptr, nullptr);
  bridge.SetStatus("CardReader1", {{"device", "offline"}});
  ASSERT_EQ(bridge.Start(), "");
  for (int i = 0; i < 150; ++i)
    bridge.PublishEvent("CardReader1", {{"seq", i}});
  EXPECT_FALSE(bridge.GetStats().connected);
  EXPECT_EQ(bridge.GetStats().events_dropped, 50u);
  EXPECT_EQ(bridge.GetStats().queued, 100u);

  broker.Start();
  ASSERT_TRUE(WaitConnected(bridge, 10s));
  Subscriber status(broker, "kavro/test/CardReader1/status");
  EXPECT_EQ(status.WaitLines(1, 3s).size(), 1u);
  for (int i = 0; i < 100 && bridge.GetStats().queued; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bridge.GetStats().queued, 0u);
  EXPECT_EQ(bridge.GetStats().events_published, 100u); // the newest 100: 50 to 149
}

// A connect whose handshake never completes is given up after the
// keep-alive interval and tried again, on a new socket, with the back-off;
// stopping the bridge meanwhile does not wait for the pending connect.
TEST(MqttBridge, AHandshakeThatNeverCompletesIsGivenUpAndRetried) {
  HangingListener hanging;
  MqttOptions o;
  o.url = hanging.url();
  o.site = "test";
  o.keepalive_s = 5; // the client library's least
  o.reconnect_min = 500ms;
  o.reconnect_max = 1s;
  std::vector<std::string> warnings;
  std::mutex mutex;
  MqttBridge bridge(o, {"CardReader1"}, nullptr,
                    [&](const std::string &level, const std::string &message) {
                      std::lock_guard<std::mutex> lock(mutex);
                      if (level == "warning") warnings.push_back(message);
                    });
  ASSERT_EQ(bridge.Start(), "");
  std::set<int> attempts; // the local port of each pending connect seen
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (attempts.size() < 2 && std::chrono::steady_clock::now() < end) {
    for (int p : hanging.PendingClients())
      attempts.insert(p);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(attempts.size(), 2u) << "one connect, never given up";
  bridge.Stop();
  EXPECT_FALSE(bridge.GetStats().connected);
  EXPECT_EQ(bridge.GetStats().connects, 0u);
  std::lock_guard<std::mutex> lock(mutex);
  // Said once until connected, with the reason.
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("no answer within the keep-alive interval of 5 s"), std::string::npos)
      << warnings[0];
}

// A completion waiting for the broker outlasts a queue that overflows with
// events: the events give way, oldest first.
TEST(MqttBridge, ACompletionWaitingForTheBrokerIsNeverDroppedForEvents) {
  Broker broker;
  broker.Start();
  Subscriber completions(broker, "kavro/test/CardReader1/completion",
                         {"-c", "-i", "kavro-test-completions"});
  std::mutex mutex;
  MqttBridge::Reply pending;
  MqttOptions o = Options(broker, true);
  o.max_queued_events = 10;
  MqttBridge bridge(
      o, {"CardReader1"},
      [&](const std::string &, const json &, MqttBridge::Reply reply) {
        std::lock_guard<std::mutex> lock(mutex);
        pending = std::move(reply);
      },
      nullptr);
  ASSERT_EQ(bridge.Start(), "");
  ASSERT_TRUE(WaitConnected(bridge));
  std::this_thread::sleep_for(200ms); // subscribed
  Publish(broker, "kavro/test/CardReader1/command",
          R"({"requestId": 7, "name": "Kavro.QueryState", "payload": {}})");
  const auto end = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pending) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the command never reached the sink";
    std::this_thread::sleep_for(10ms);
  }

  broker.StopGracefully(); // keeps the subscriber's session
  for (int i = 0; i < 500 && bridge.GetStats().connected; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(bridge.GetStats().connected);
  pending({"success", "", {{"result", 0}}}); // queued behind the outage
  for (int i = 0; i < 20; ++i)
    bridge.PublishEvent("CardReader1", {{"seq", i}});
  EXPECT_EQ(bridge.GetStats().queued, 10u);
  EXPECT_EQ(bridge.GetStats().events_dropped, 11u); // the completion and the newest 9 stay

  broker.Start();
  const auto lines = completions.WaitLines(1, 10s);
  ASSERT_EQ(lines.size(), 1u);
  const json c = json::parse(lines[0].substr(lines[0].find(' ') + 1));
  EXPECT_EQ(c["header"]["requestId"], 7);
  EXPECT_EQ(c["header"]["completionCode"], "success");
}

// 16 units, 10 events a second each, for 60 s, with the broker restarted in
// the middle: a subscriber with a persistent session counts every event.
TEST(MqttBridge, NoEventIsLostAcrossABrokerRestart) {
  Broker broker;
  broker.Start();
  Subscriber counter(broker, "kavro/test/+/event", {"-c", "-i", "kavro-test-counter"});
  std::vector<std::string> units;
  for (int u = 0; u < 16; ++u)
    units.push_back("CardReader" + std::to_string(u + 1));
  MqttOptions o = Options(broker);
  o.max_queued_events = 10000;
  MqttBridge bridge(o, units, nullptr, nullptr);
  for (const std::string &u : units)
    bridge.SetStatus(u, {{"device", "online"}});
  ASSERT_EQ(bridge.Start(), "");
  ASSERT_TRUE(WaitConnected(bridge));

  const int seconds = 60, per_second = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int tick = 0; tick < seconds * per_second; ++tick) {
    for (size_t u = 0; u < units.size(); ++u)
      bridge.PublishEvent(units[u], {{"seq", tick}});
    if (tick == seconds * per_second / 2) {
      broker.StopGracefully(); // saves the subscriber's session
      std::this_thread::sleep_for(1s);
      broker.Start();
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (tick + 1)));
  }
  const size_t total = units.size() * seconds * per_second;
  std::set<std::pair<std::string, int>> seen;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (seen.size() < total && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    seen.clear();
    for (const std::string &line : counter.Lines()) {
      const size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const json e = json::parse(line.substr(space + 1), nullptr, false);
      if (e.is_object() && e.contains("seq")) seen.insert({line.substr(0, space), e["seq"]});
    }
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(bridge.GetStats().events_dropped, 0u);
  EXPECT_GE(bridge.GetStats().connects, 2u);
}

} // namespace
