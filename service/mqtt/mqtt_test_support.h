// Test helpers around a real MQTT broker: Debian's mosquitto on a free
// loopback port, and mosquitto_sub and mosquitto_pub as the peers. The
// including target defines KAVRO_MOSQUITTO, KAVRO_MOSQUITTO_SUB and
// KAVRO_MOSQUITTO_PUB as the programs' paths.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kavro::mqtt_test {

using namespace std::chrono_literals;

inline std::string TempDir() {
  char tmpl[] = "/tmp/kavro-mqtt-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) throw std::runtime_error("mkdtemp");
  return d;
}

inline int FreePort() {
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

inline bool PortOpen(int port) {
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
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;
  pid_t pid() const { return pid_; }
  // Sends the signal and waits for the end; returns the wait status.
  int Stop(int sig = SIGTERM) {
    int status = -1;
    if (pid_ <= 0) return status;
    kill(pid_, sig);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Waits up to `limit` for the process to end by itself.
  bool WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = status;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The wait status once WaitExit saw the end.
  int status() const { return status_; }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A broker on a loopback port that by default keeps its state across a
// restart, so a subscriber's persistent session outlives it.
class Broker {
public:
  // A broker that is not persistent forgets the retained messages when it
  // stops: whatever is retained after a restart was published again.
  explicit Broker(bool persistent = true) : dir_(TempDir()), port_(FreePort()) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
         << "persistence " << (persistent ? "true" : "false") << "\n"
         << "persistence_location " << dir_ << "/\nmax_queued_messages 100000\n"
         << "log_dest stdout\n";
    // Started as root, the broker would switch to its own user, which cannot
    // write its state into this folder.
    if (geteuid() == 0) conf << "user root\n";
  }
  // Further lines for the broker's configuration, such as TLS and password
  // settings for its listener. Before Start.
  void Configure(const std::string &lines) {
    std::ofstream(dir_ + "/mosquitto.conf", std::ios::app) << lines;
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

// Publishes with QoS 1; `retain` keeps it at the broker for later
// subscribers (an empty retained payload clears what is kept).
inline void Publish(const Broker &b, const std::string &topic, const std::string &payload,
                    bool retain = false) {
  const std::string cmd = std::string(KAVRO_MOSQUITTO_PUB) + " -h 127.0.0.1 -p " +
                          std::to_string(b.port()) + " -q 1 -t '" + topic + "'" +
                          (payload.empty() ? " -n" : " -s") + (retain ? " -r" : "");
  FILE *p = popen(cmd.c_str(), "w");
  ASSERT_NE(p, nullptr);
  fwrite(payload.data(), 1, payload.size(), p);
  ASSERT_EQ(pclose(p), 0);
}

// A loopback listener whose TCP handshake never completes: its accept
// queue (backlog 0) is full of connections it never accepts, so the kernel
// drops every further SYN and a client's connect stays pending.
class HangingListener {
public:
  HangingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(fd_, 0) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback");
    port_ = ntohs(a.sin_port);
    // One connection fills a queue of backlog 0; a few more make sure.
    for (int i = 0; i < 4; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
      fillers_.push_back(s);
      sockaddr_in local{};
      socklen_t local_len = sizeof local;
      getsockname(s, reinterpret_cast<sockaddr *>(&local), &local_len);
      filler_ports_.insert(ntohs(local.sin_port));
    }
  }
  ~HangingListener() {
    for (int s : fillers_)
      close(s);
    close(fd_);
  }
  HangingListener(const HangingListener &) = delete;
  HangingListener &operator=(const HangingListener &) = delete;
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  // The local ports of the connects to this listener that are waiting for
  // the handshake now (state SYN_SENT in /proc/net/tcp), its own fillers
  // left out.
  std::set<int> PendingClients() const {
    std::set<int> out;
    std::istringstream in(ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const size_t lc = local.find(':'), rc = remote.find(':');
      if (state != "02" || lc == std::string::npos || rc == std::string::npos) continue;
      if (std::stoi(remote.substr(rc + 1), nullptr, 16) != port_) continue;
      const int local_port = std::stoi(local.substr(lc + 1), nullptr, 16);
      if (!filler_ports_.count(local_port)) out.insert(local_port);
    }
    return out;
  }

private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::set<int> filler_ports_;
};

} // namespace kavro::mqtt_test
