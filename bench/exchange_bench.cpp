// Time, CPU and system calls per state query, the library next to a raw
// ping-pong of the same bytes (10 out, 3 back, 3 out, 17 back), measured in
// one run: both talk over pseudo-terminals to one peer process that answers
// both alike, and their rounds alternate, so that the machine's noise falls
// on both. Three rounds: an instant peer, a peer that sends at the pace of a
// 9600 baud line, and a peer that answers after 500 ms. Prints figures and
// ratios; asserts nothing.
//
//   exchange_bench [rounds] [paced rounds] [slow rounds]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "Kavro_DLL.h"
#include "seam_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr uint8_t kAck[3] = {0x06, '0', '0'};
constexpr uint8_t kFrame[10] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
constexpr uint8_t kEnq[3] = {0x05, '0', '0'};
struct Reply {
  uint8_t bytes[17] = {0x02, '0', '0', '1', '0', 'P', 'A',  'P', '0',
                       '1',  '1', '0', '0', '3', '0', 0x03, 0};
  Reply() {
    for (int i = 0; i < 16; ++i)
      bytes[16] ^= bytes[i];
  }
};

// How the peer answers.
enum Mode : char { kInstant = 'I', kPaced = 'P', kLate = 'L', kStop = 'Q' };
constexpr int kByteMicros9600 = 1042; // ten bits at 9600 baud

void WriteAll(int fd, const uint8_t *bytes, size_t n) {
  while (n > 0) {
    const ssize_t r = write(fd, bytes, n);
    if (r <= 0) return;
    bytes += r;
    n -= static_cast<size_t>(r);
  }
}

void Send(int fd, const uint8_t *bytes, size_t n, Mode mode) {
  if (mode == kLate) usleep(500000);
  if (mode != kPaced) return WriteAll(fd, bytes, n);
  for (size_t i = 0; i < n; ++i) {
    usleep(kByteMicros9600);
    WriteAll(fd, bytes + i, 1);
  }
}

// The peer: answers a 10-byte command with the ACK and a 3-byte ENQ with the
// reply, on every line it serves; the control pipe sets the mode.
[[noreturn]] void Peer(const std::vector<int> &masters, int control) {
  const Reply reply;
  struct Line {
    size_t have = 0;
    bool after_ack = false;
  };
  std::vector<Line> lines(masters.size());
  std::vector<pollfd> fds;
  for (int m : masters)
    fds.push_back({m, POLLIN, 0});
  fds.push_back({control, POLLIN, 0});
  Mode mode = kInstant;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds.back().revents) {
      char c = kStop;
      if (read(control, &c, 1) != 1 || c == kStop) _exit(0);
      mode = static_cast<Mode>(c);
    }
    for (size_t i = 0; i < masters.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      uint8_t buf[64];
      const ssize_t r = read(masters[i], buf, sizeof buf);
      if (r <= 0) continue;
      Line &l = lines[i];
      l.have += static_cast<size_t>(r);
      if (!l.after_ack && l.have >= sizeof kFrame) {
        l.have = 0;
        l.after_ack = true;
        Send(masters[i], kAck, sizeof kAck, mode == kLate ? kInstant : mode);
      } else if (l.after_ack && l.have >= sizeof kEnq) {
        l.have = 0;
        l.after_ack = false;
        Send(masters[i], reply.bytes, sizeof reply.bytes, mode);
      }
    }
  }
}

int OpenPty(std::string &path) {
  int master = -1, slave = -1;
  char name[128];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::perror("openpty");
    std::exit(1);
  }
  path = name;
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  close(slave);
  return master;
}

struct Round {
  double wall_us = 0;
  double cpu_us = 0;
  int calls = 0;
};

// The raw ping-pong: write, read until the count, write, read until the
// count, on a blocking raw descriptor; its own calls counted here.
class RawLine {
public:
  explicit RawLine(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
  ~RawLine() { close(fd_); }
  Round Run() {
    uint8_t buf[32];
    calls_ = 0;
    const double cpu0 = ThreadCpuUs();
    const auto start = Clock::now();
    Write(kFrame, sizeof kFrame);
    ReadExactly(buf, 3);
    Write(kEnq, sizeof kEnq);
    ReadExactly(buf, 17);
    Round r;
    r.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    r.cpu_us = ThreadCpuUs() - cpu0;
    r.calls = calls_;
    return r;
  }

private:
  void Write(const uint8_t *b, size_t n) {
    ++calls_;
    if (write(fd_, b, n) != static_cast<ssize_t>(n)) std::perror("write");
  }
  void ReadExactly(uint8_t *b, size_t n) {
    size_t got = 0;
    while (got < n) {
      ++calls_;
      const ssize_t r = read(fd_, b + got, n - got);
      if (r <= 0) return;
      got += static_cast<size_t>(r);
    }
  }
  int fd_;
  int calls_ = 0;
};

// The library's state query; its system calls counted through the port's
// system-call table.
class LibraryLine {
public:
  explicit LibraryLine(const std::string &path) : port_(Kavro_CommOpen(path.c_str())) {
    if (!port_) {
      std::perror("Kavro_CommOpen");
      std::exit(1);
    }
  }
  ~LibraryLine() { Kavro_CommClose(port_); }
  Round Run(CallCounts &calls, CallCounts &total) {
    char trace[KV_TRACE_SIZE_MAX];
    uint8_t state[KV_STATE_SIZE];
    calls.Reset();
    const double cpu0 = ThreadCpuUs();
    const auto start = Clock::now();
    if (Kavro_QueryState(port_, 0, state, trace) != KV_OK) std::fprintf(stderr, "command failed\n");
    Round r;
    r.wall_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    r.cpu_us = ThreadCpuUs() - cpu0;
    r.calls = calls.SystemCalls();
    total.ioctl += calls.ioctl;
    total.poll += calls.poll;
    total.read += calls.read;
    total.write += calls.write;
    total.tcflush += calls.tcflush;
    total.tcsetattr += calls.tcsetattr;
    return r;
  }

private:
  HANDLE port_;
};

struct Series {
  std::vector<double> wall, cpu;
  double calls = 0;
  void Add(const Round &r) {
    wall.push_back(r.wall_us);
    cpu.push_back(r.cpu_us);
    calls += r.calls;
  }
};

void PrintComparison(const char *title, int rounds, const Series &raw, const Series &lib,
                     const CallCounts &kinds, double wall_target, double cpu_target,
                     int calls_target) {
  if (rounds <= 0) return;
  const double rw = Median(raw.wall), lw = Median(lib.wall);
  const double rc = Median(raw.cpu), lc = Median(lib.cpu);
  std::printf("%s, %d alternating rounds\n", title, rounds);
  std::printf("                                 raw ping-pong    library    library / raw\n");
  std::printf("  wall per command, median       %9.1f us  %9.1f us    %5.2f  (target <= %.2f)\n",
              rw, lw, lw / rw, wall_target);
  std::printf("  calling thread's CPU, median   %9.1f us  %9.1f us    %5.2f  (target <= %.2f)\n",
              rc, lc, lc / rc, cpu_target);
  std::printf("  system calls per command       %9.1f     %9.1f              (target <= %d)\n",
              raw.calls / rounds, lib.calls / rounds, calls_target);
  std::printf("  library calls by kind: ioctl %.1f, poll %.1f, read %.1f, write %.1f, "
              "tcflush %.1f, tcsetattr %.1f\n",
              double(kinds.ioctl) / rounds, double(kinds.poll) / rounds,
              double(kinds.read) / rounds, double(kinds.write) / rounds,
              double(kinds.tcflush) / rounds, double(kinds.tcsetattr) / rounds);
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int paced_rounds = argc > 2 ? std::atoi(argv[2]) : 40;
  const int late_rounds = argc > 3 ? std::atoi(argv[3]) : 6;

  std::string raw_path, lib_path;
  const int raw_master = OpenPty(raw_path), lib_master = OpenPty(lib_path);
  int control[2];
  if (pipe(control) != 0) return 1;
  const pid_t peer = fork();
  if (peer == 0) {
    close(control[1]);
    Peer({raw_master, lib_master}, control[0]);
  }
  close(control[0]);
  auto set_mode = [&](Mode m) {
    const char c = m;
    if (write(control[1], &c, 1) != 1) std::perror("control");
    usleep(20000); // the peer has switched before the next round
  };

  RawLine raw(raw_path);
  LibraryLine lib(lib_path);
  CallCounts &calls = CountingSeam::Install();

  // Instant peer.
  set_mode(kInstant);
  for (int i = 0; i < 50; ++i) { // warm-up
    CallCounts ignored;
    raw.Run();
    lib.Run(calls, ignored);
  }
  // Raw and library rounds in turn, so that the machine's noise falls on both.
  const auto alternate = [&](int n, Series &raw_series, Series &lib_series, CallCounts &kinds) {
    for (int i = 0; i < n; ++i) {
      raw_series.Add(raw.Run());
      lib_series.Add(lib.Run(calls, kinds));
    }
  };
  Series raw_fast, lib_fast;
  CallCounts fast_kinds;
  alternate(rounds, raw_fast, lib_fast, fast_kinds);
  PrintComparison("state query, instant peer in its own process", rounds, raw_fast, lib_fast,
                  fast_kinds, 1.10, 1.50, 10);

  // Peer at the pace of a 9600 baud line: a byte every 1.04 ms.
  set_mode(kPaced);
  Series raw_paced, lib_paced;
  CallCounts paced_kinds;
  alternate(paced_rounds, raw_paced, lib_paced, paced_kinds);
  PrintComparison("state query, peer paced at 9600 baud", paced_rounds, raw_paced, lib_paced,
                  paced_kinds, 1.10, 1.50, 14);
  if (paced_rounds > 0)
    std::printf("  wall difference, median        %9.3f ms\n",
                (Median(lib_paced.wall) - Median(raw_paced.wall)) / 1000);

  // Peer answering after 500 ms: what the wait costs.
  set_mode(kLate);
  Series lib_late;
  CallCounts late_kinds;
  double late_wall = 0, late_cpu = 0;
  for (int i = 0; i < late_rounds; ++i) {
    const Round r = lib.Run(calls, late_kinds);
    lib_late.Add(r);
    late_wall += r.wall_us;
    late_cpu += r.cpu_us;
  }
  if (late_rounds <= 0) return set_mode(kStop), 0;
  std::printf("state query, peer answering after 500 ms, %d commands\n", late_rounds);
  std::printf("  library wall per command, median  %9.1f ms   cpu %7.3f ms per command\n",
              Median(lib_late.wall) / 1000, late_cpu / late_rounds / 1000);
  std::printf(
      "  cpu / wall while waiting          %9.4f %%  (target < 0.1 %%; polling burns 100 %%)\n",
      100 * late_cpu / late_wall);

  set_mode(kStop);
  int status = 0;
  waitpid(peer, &status, 0);
  return 0;
}
