// kavrod measured against the library in one run; prints figures and
// ratios, asserts nothing.
//
// 1. Latency: Kavro.QueryState through kavrod (WebSocket, JSON, the port
//    worker) against the C call Kavro_QueryState on the same simulated unit.
// 2. Load: 100 clients x 100 commands against 4 units on 2 shared lines
//    (two simulated units on each, as on a multi-drop bus), paced at a line
//    rate; checks every command gets exactly one completion and compares the
//    throughput with the lines' own limit, measured with C calls.
//
// Usage: service_bench [KAVROD]
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Kavro_DLL.h"
#include "unit.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// With 2000 samples the p99 is the sorted sample at index 1979, so 20 slower rounds lie above it.
constexpr int kLatencyRounds = 2000;
constexpr int kClients = 100;
// Request ids are index * 1000 + sent, so ids of different clients stay apart only while this is
// at most 1000.
constexpr int kCommandsPerClient = 100;
// The pace is set on the simulated units, so the C-call limit and the run through kavrod face the
// same slow-down and their ratio stays comparable.
constexpr uint32_t kPaceBaud = 38400;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy and takes the element at the truncated index, without interpolation: 2000
// values and p = 0.5 give 999.5, hence index 999. v must not be empty, since size() - 1 would wrap
// round, and p must lie in 0 to 1.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Ends the process when no pseudo-terminal can be had, so callers use the result without a null
// check. The unit must outlive whatever opens its path.
std::unique_ptr<kavro::sim::Unit> Sim(uint8_t address, uint32_t pace) {
  kavro::sim::Options o;
  o.model.address = address;
  o.model.enabled = true;
  o.pace_baud = pace;
  auto u = kavro::sim::Unit::OnPty(o);
  if (!u) {
    std::perror("service_bench: pseudo-terminal");
    std::exit(1);
  }
  return u;
}

// A shared line: the host's pseudo-terminal, whose bytes reach every unit
// on it and whose units' bytes all come back to the host.
class Bus {
public:
  explicit Bus(const std::vector<const kavro::sim::Unit *> &units) {
    int slave = -1;
    char name[256];
    if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) std::exit(1);
    path_ = name;
    // The slave side stays open for the life of the bus. Otherwise, between one host closing the
    // line and the next opening it, the master would report a hang-up and poll would return at
    // once, over and over.
    keep_ = slave;
    for (const auto *u : units) {
      const int fd = open(u->path().c_str(), O_RDWR | O_NOCTTY);
      termios t{};
      tcgetattr(fd, &t);
      // Raw mode passes the frames through untouched. In the default mode the terminal would echo
      // bytes, hold input back until a line end and take ETX (0x03) as the interrupt character.
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
      units_.push_back(fd);
    }
    // Started last, because Run reads master_ and units_ without a lock; neither changes while the
    // thread runs.
    thread_ = std::thread([this] { Run(); });
  }
  ~Bus() {
    // The flag is set and the thread joined before any descriptor is closed, as Run may still be
    // using them. On an idle line it notices the flag after at most one 20 ms poll wait.
    stop_ = true;
    thread_.join();
    for (int fd : units_)
      close(fd);
    close(master_);
    close(keep_);
  }
  const std::string &path() const { return path_; }

private:
  void Run() {
    // Entry 0 is the host side and the units follow; the loop below tells the direction by this
    // index.
    std::vector<pollfd> fds{{master_, POLLIN, 0}};
    for (int fd : units_)
      fds.push_back({fd, POLLIN, 0});
    uint8_t buf[4096];
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        // Host bytes go to every unit, which must pick out its own frames by address. A unit's
        // bytes go to the host alone, so units never see each other's replies.
        if (i == 0) {
          for (int fd : units_)
            (void)!write(fd, buf, static_cast<size_t>(n));
        } else {
          (void)!write(master_, buf, static_cast<size_t>(n));
        }
      }
    }
  }
  int master_ = -1, keep_ = -1;
  std::string path_;
  std::vector<int> units_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// kavrod as a child process on a free loopback port.
class Kavrod {
public:
  // Returns only once the child has logged its listening address, so port() is valid for every
  // constructed object; ends the process if the child's stderr closes before that.
  Kavrod(const std::string &binary, const json &config) {
    char dir[] = "/tmp/service_bench.XXXXXX";
    if (!mkdtemp(dir)) std::exit(1);
    config_path_ = std::string(dir) + "/kavrod.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child can read it.
    std::ofstream(config_path_) << config.dump();
    int err[2];
    if (pipe(err) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(err[1], 2);
      close(err[0]);
      // Port 0 lets the system choose a free port; the parent learns which one from the log.
      execl(binary.c_str(), binary.c_str(), "--config", config_path_.c_str(), "--listen",
            "127.0.0.1:0", "--log-level", "info", static_cast<char *>(nullptr));
      std::perror("exec kavrod");
      // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit
      // would run and flush a second time.
      _exit(127);
    }
    // The parent must give up its copy of the write end, or reads would never see end of file
    // after the child exits, and both the loop below and the drain thread would hang.
    close(err[1]);
    err_ = err[0];
    // Reads lines until the listening entry, then keeps draining the log.
    std::string line;
    char ch;
    while (read(err_, &ch, 1) == 1) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      // Parsing without exceptions turns a line that is not JSON, such as the exec error above,
      // into a discarded value that the object test skips.
      const json e = json::parse(line, nullptr, false);
      line.clear();
      if (e.is_object() && e.value("msg", "") == "listening") {
        const std::string a = e["address"];
        port_ = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
        break;
      }
    }
    if (port_ == 0) {
      std::fprintf(stderr, "service_bench: kavrod did not start\n");
      std::exit(1);
    }
    // Without a reader the pipe would fill up and kavrod would block while writing its log. The
    // thread ends at end of file.
    drain_ = std::thread([fd = err_] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Kavrod() {
    // The order matters: the drain thread sees end of file only once the child has gone, and err_
    // may be closed only after that thread has stopped reading it.
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    drain_.join();
    close(err_);
    unlink(config_path_.c_str());
  }
  uint16_t port() const { return port_; }

private:
  pid_t pid_ = -1;
  int err_ = -1;
  uint16_t port_ = 0;
  std::string config_path_;
  std::thread drain_;
};

std::string Command(const std::string &name, int64_t id) {
  // The payload is written as json::object() because a bare pair of braces would become null
  // instead of an empty object.
  return json{{"header", {{"type", "command"}, {"name", name}, {"requestId", id}}},
              {"payload", json::object()}}
      .dump();
}

// --- 1. Latency ---------------------------------------------------------

std::vector<double> DirectQueryState(const std::string &path, int rounds) {
  // Each call opens the port and closes it again before returning, which frees it for kavrod,
  // since an open holds the port for one process alone.
  HANDLE h = Kavro_CommOpenWithBaud(path.c_str(), 9600);
  if (!h) {
    std::fprintf(stderr, "service_bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<double> ms;
  unsigned char state[6];
  char trace[KV_TRACE_SIZE_MAX];
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    const int r = Kavro_QueryState(h, 0, state, trace);
    // Only the library call lies between the two clock readings. A failed round is reported
    // afterwards but its time stays in the sample.
    ms.push_back(Ms(Clock::now() - t));
    if (r != KV_OK) std::fprintf(stderr, "service_bench: direct call returned %d\n", r);
  }
  Kavro_CommClose(h);
  return ms;
}

// Sends one command at a time and waits for its completion, so a sample is a full round trip,
// including the parsing of every message received on the way.
std::vector<double> ServiceQueryState(uint16_t port, int rounds) {
  asio::io_context io;
  tcp::resolver resolver(io);
  websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  // Turns off Nagle's algorithm, which could hold small messages back and add delay that is not
  // the service's own.
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/xfs4iot/v1.0/CardReader1");
  ws.text(true);
  std::vector<double> ms;
  beast::flat_buffer buf;
  for (int i = 1; i <= rounds; ++i) {
    const std::string text = Command("Kavro.QueryState", i);
    const auto t = Clock::now();
    ws.write(asio::buffer(text));
    bool done = false;
    while (!done) {
      // A read appends to the buffer, so the previous message has to be dropped first or the two
      // would be parsed as one text.
      buf.clear();
      ws.read(buf);
      const json m = json::parse(beast::buffers_to_string(buf.data()));
      if (m["header"]["type"] == "completion") {
        done = true;
        if (m["header"]["completionCode"] != "success")
          std::fprintf(stderr, "service_bench: %s\n", m.dump().c_str());
      }
    }
    ms.push_back(Ms(Clock::now() - t));
  }
  ws.close(websocket::close_code::normal);
  return ms;
}

void Latency(const std::string &kavrod) {
  auto sim = Sim(0, 0);
  DirectQueryState(sim->path(), 100); // warm up
  const std::vector<double> direct = DirectQueryState(sim->path(), kLatencyRounds);
  std::vector<double> service;
  {
    // The inner block stops kavrod before the results are printed and while the simulated unit it
    // has open still exists.
    Kavrod k(kavrod,
             {{"units", {{{"name", "CardReader1"}, {"port", sim->path()}, {"pollMs", 0}}}}});
    ServiceQueryState(k.port(), 100); // warm up
    service = ServiceQueryState(k.port(), kLatencyRounds);
  }
  const double d50 = Percentile(direct, 0.5), s50 = Percentile(service, 0.5);
  const double d99 = Percentile(direct, 0.99), s99 = Percentile(service, 0.99);
  std::printf("latency, Kavro.QueryState, %d rounds each, simulated unit on a pty:\n",
              kLatencyRounds);
  std::printf("  C call Kavro_QueryState   median %.3f ms  p99 %.3f ms\n", d50, d99);
  std::printf("  through kavrod (WS+JSON)  median %.3f ms  p99 %.3f ms\n", s50, s99);
  // With medians of 0.200 ms and 0.450 ms this prints 0.250 added and a ratio of 2.25.
  std::printf("  added at the median %.3f ms (goal <= 0.300), ratio %.2f\n", s50 - d50, s50 / d50);
}

// --- 2. Load ------------------------------------------------------------

// The line's own limit: C calls back to back, alternating its two units.
double LineLimit(const std::string &path, double seconds) {
  HANDLE h = Kavro_CommOpenWithBaud(path.c_str(), 9600);
  unsigned char state[6];
  char trace[KV_TRACE_SIZE_MAX];
  int n = 0;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  while (Clock::now() < end) {
    if (Kavro_QueryState(h, static_cast<unsigned char>(n % 2), state, trace) != KV_OK)
      std::fprintf(stderr, "service_bench: direct call failed\n");
    ++n;
  }
  // Divides by the time really spent, as the last call may run past the end: 90 calls in 3.02 s
  // give 29.8 per second.
  const double rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  Kavro_CommClose(h);
  return rate;
}

// A chain of asynchronous steps: connect, handshake, then write and read until the last
// completion, then close. Each pending handler holds a shared pointer that keeps the client alive,
// and each step starts the next, so one command is outstanding at a time. All handlers run on the
// one thread in io.run, so the counters need no lock.
struct LoadClient : std::enable_shared_from_this<LoadClient> {
  LoadClient(asio::io_context &io, uint16_t port, std::string unit, int index)
      : ws(io), port(port), unit(std::move(unit)), index(index) {}

  void Start(const tcp::endpoint &ep) {
    ws.next_layer().async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Fail("connect", ec);
      self->ws.next_layer().set_option(tcp::no_delay(true));
      self->ws.async_handshake("127.0.0.1:" + std::to_string(self->port),
                               "/xfs4iot/v1.0/" + self->unit, [self](beast::error_code ec2) {
                                 if (ec2) return self->Fail("handshake", ec2);
                                 self->ws.text(true);
                                 self->Next();
                               });
    });
  }
  void Next() {
    if (sent == kCommandsPerClient) {
      ws.async_close(websocket::close_code::normal, [self = shared_from_this()](auto) {});
      return;
    }
    ++sent;
    // The text is a member because the buffer must stay valid until the write's handler runs. The
    // fifth command of client 3 gets id 3005.
    text = Command("Kavro.QueryState", index * 1000 + sent);
    ws.async_write(asio::buffer(text), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail("write", ec);
      self->Read();
    });
  }
  void Read() {
    buf.clear();
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->Fail("read", ec);
      const json m = json::parse(beast::buffers_to_string(self->buf.data()));
      const std::string type = m["header"]["type"];
      if (type == "completion") {
        const int64_t id = m["header"]["requestId"];
        // insert reports false for an id already in the set, so a repeated completion raises
        // duplicates and leaves the size of completed unchanged.
        if (!self->completed.insert(id).second) ++self->duplicates;
        if (m["header"]["completionCode"] != "success") ++self->failures;
        return self->Next();
      }
      if (type == "acknowledge" && !m["header"]["status"].is_null()) ++self->failures;
      self->Read();
    });
  }
  // Starts no further operation, so the client's chain ends here and it shows up as short in the
  // totals.
  void Fail(const char *what, beast::error_code ec) {
    std::fprintf(stderr, "service_bench: client %d: %s: %s\n", index, what, ec.message().c_str());
    ++failures;
  }

  websocket::stream<tcp::socket> ws;
  uint16_t port;
  std::string unit;
  int index;
  int sent = 0;
  std::string text;
  beast::flat_buffer buf;
  std::set<int64_t> completed;
  int duplicates = 0, failures = 0;
};

void Load(const std::string &kavrod) {
  std::vector<std::unique_ptr<kavro::sim::Unit>> sims;
  // The same two addresses can appear twice because each pair sits on its own line.
  for (uint8_t a : {0, 1, 0, 1})
    sims.push_back(Sim(a, kPaceBaud));
  Bus line1({sims[0].get(), sims[1].get()});
  Bus line2({sims[2].get(), sims[3].get()});

  double l1 = 0, l2 = 0;
  // Both limits are taken at the same time because the service will also drive both lines at once.
  // The joins make l1 and l2 ready to read and guarantee that both ports are closed before kavrod
  // opens them.
  std::thread a([&] { l1 = LineLimit(line1.path(), 3); });
  std::thread b([&] { l2 = LineLimit(line2.path(), 3); });
  a.join();
  b.join();
  const double limit = l1 + l2;

  json units = json::array();
  const char *names[] = {"Unit1", "Unit2", "Unit3", "Unit4"};
  // Units 1 and 2 share the first line and units 3 and 4 the second, so i = 2 gives line2 with
  // address 0.
  for (int i = 0; i < 4; ++i)
    units.push_back({{"name", names[i]},
                     {"port", i < 2 ? line1.path() : line2.path()},
                     {"address", i % 2},
                     {"pollMs", 0}});
  Kavrod k(kavrod, {{"units", units}, {"maxClients", 1000}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the probes after the opens

  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), k.port());
  std::vector<std::shared_ptr<LoadClient>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_shared<LoadClient>(io, k.port(), names[i % 4], i + 1));
  const auto start = Clock::now();
  // The starts only queue work, and they must come before io.run, which returns at once when it
  // has none. It then runs until every client has closed or failed.
  for (auto &c : clients)
    c->Start(ep);
  io.run();
  // The span includes connecting, handshakes and closing, not the commands alone.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  size_t completions = 0;
  int duplicates = 0, failures = 0, short_clients = 0;
  for (auto &c : clients) {
    completions += c->completed.size();
    duplicates += c->duplicates;
    failures += c->failures;
    // The comparison adds 1 for each client without exactly 100 distinct completions.
    short_clients += c->completed.size() != kCommandsPerClient;
  }
  const size_t expected = static_cast<size_t>(kClients) * kCommandsPerClient;
  const double rate = static_cast<double>(completions) / seconds;
  std::printf("load, %d clients x %d Kavro.QueryState, 4 units on 2 lines paced at %u baud:\n",
              kClients, kCommandsPerClient, kPaceBaud);
  std::printf("  completions %zu of %zu, duplicates %d, failures %d, clients short %d\n",
              completions, expected, duplicates, failures, short_clients);
  std::printf("  lines' own limit (C calls)  %.1f commands/s (%.1f + %.1f)\n", limit, l1, l2);
  std::printf("  through kavrod              %.1f commands/s in %.2f s\n", rate, seconds);
  std::printf("  ratio %.3f (goal >= 0.90)\n", rate / limit);
}

} // namespace

int main(int argc, char **argv) {
  // Writing to a closed socket or pipe then returns an error instead of ending the benchmark. The
  // ignored signal is also inherited by kavrod across exec.
  signal(SIGPIPE, SIG_IGN);
  const std::string kavrod = argc > 1 ? argv[1] : KAVROD_PATH;
  // The two parts run one after the other, so the load cannot disturb the latency figures; each
  // starts its own kavrod and units.
  Latency(kavrod);
  Load(kavrod);
  return 0;
}
