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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_bridge.h"

namespace {

using namespace std::chrono_literals;
using kavro::service::MqttBridge;
using kavro::service::MqttOptions;
using nlohmann::json;

std::string TempDir() {
  char tmpl[] = "/tmp/kavro-mqtt-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp");
  return d;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

bool PortOpen(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A child process whose output goes to a file.
class Process {
public:
  Process(std::vector<std::string> argv, const std::string &out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char *> args;
      for (std::string &a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() { Stop(SIGKILL); }
  void Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits up to `limit` for the process to end by itself.
  bool WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A broker on a loopback port that keeps its state across a restart, so a
// subscriber's persistent session outlives it.
class Broker {
public:
  Broker() : dir_(TempDir()), port_(FreePort()) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence true\n"
         << "persistence_location " << dir_ << "/\nmax_queued_messages 100000\n"
         << "log_dest stdout\n";
    // Started as root, the broker would switch to its own user, which cannot
    // write its state into this folder.
    if (geteuid() == 0) conf << "user root\n";
  }
  void Start() {
    process_ = std::make_unique<Process>(
        std::vector<std::string>{KAVRO_MOSQUITTO, "-c", dir_ + "/mosquitto.conf"},
        dir_ + "/broker.log");
    for (int i = 0; i < 200 && !PortOpen(port_); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(PortOpen(port_)) << ReadFile(dir_ + "/broker.log");
  }
  void Stop() { process_.reset(); }
  void StopGracefully() {
    if (process_) process_->Stop(SIGTERM);
    process_.reset();
  }
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  const std::string &dir() const { return dir_; }

private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// mosquitto_sub on a topic filter, printing "topic payload" lines.
class Subscriber {
public:
  Subscriber(const Broker &b, const std::string &filter, std::vector<std::string> extra = {})
      : path_(b.dir() + "/sub-" + std::to_string(counter_++) + ".txt") {
    std::vector<std::string> argv{KAVRO_MOSQUITTO_SUB,
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(b.port()),
                                  "-q",
                                  "1",
                                  "-t",
                                  filter,
                                  "-v"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<Process>(argv, path_);
    std::this_thread::sleep_for(300ms); // subscribed
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path_));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // Waits until `count` lines have arrived or the limit passes.
  std::vector<std::string> WaitLines(size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto lines = Lines();
    while (lines.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      lines = Lines();
    }
    return lines;
  }
  void Stop() { process_.reset(); }

private:
  static inline int counter_ = 0;
  std::string path_;
  std::unique_ptr<Process> process_;
};

void Publish(const Broker &b, const std::string &topic, const std::string &payload) {
  const std::string cmd = std::string(KAVRO_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " +
                          std::to_string(b.port()) + " -q 1 -t '" + topic + "' -s";
  FILE *p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  fwrite(payload.data(), 1, payload.size(), p);
  ASSERT_EQ(pclose(p), 0);
}

MqttOptions Options(const Broker &b, bool commands = false) {
  MqttOptions o;
  o.url = b.url();
  o.site = "test";
  o.accept_commands = commands;
  return o;
}

bool WaitConnected(const MqttBridge &bridge, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!bridge.GetStats().connected && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  return bridge.GetStats().connected;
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
        reply({{"completionCode", "success"},
               {"unit", unit},
               {"echo", message["name"]},
               {"result", 0}});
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
  EXPECT_EQ(c["requestId"], 7);
  EXPECT_EQ(c["name"], "Kavro.QueryState");
  EXPECT_EQ(c["payload"]["completionCode"], "success");
  EXPECT_EQ(c["payload"]["unit"], "CardReader1");

  // Malformed messages get an error completion and never reach the sink.
  const char *bad[] = {
      "not json",
      "[1, 2]",
      R"({"name": "Kavro.QueryState"})",
      R"({"requestId": "7", "name": "Kavro.QueryState"})",
      R"({"requestId": 8})",
      R"({"requestId": 9, "name": "Kavro.QueryState", "payload": [1]})",
  };
  for (const char *payload : bad)
    Publish(broker, "kavro/test/CardReader1/command", payload);
  // A unit that is not configured gets nothing, not even a completion topic.
  Publish(broker, "kavro/test/Nobody/command", R"({"requestId": 1, "name": "Kavro.QueryState"})");
  lines = completions.WaitLines(1 + std::size(bad), 3s);
  ASSERT_EQ(lines.size(), 1 + std::size(bad));
  for (size_t i = 1; i < lines.size(); ++i) {
    const json e = json::parse(lines[i].substr(lines[i].find(' ') + 1));
    EXPECT_EQ(e["payload"]["completionCode"], "invalidData") << lines[i];
    EXPECT_TRUE(e["payload"]["errorDescription"].is_string());
  }
  EXPECT_EQ(calls.load(), 1);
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
        reply({{"completionCode", "success"}});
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
