// Time and CPU per command against the simulated unit on a pseudo-terminal,
// next to a raw ping-pong of the same bytes over a pseudo-terminal, measured
// in one run. Prints figures and ratios; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Kavro_DLL.h"
#include "unit.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void ReadExactly(int fd, uint8_t *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return;
    got += static_cast<size_t>(r);
  }
}

void WriteAll(int fd, const uint8_t *buf, size_t n) {
  if (write(fd, buf, n) != static_cast<ssize_t>(n)) std::perror("write");
}

// The same bytes as a state query exchange, with no protocol work at all:
// a peer thread answers 10 bytes with 3, and 3 bytes with 17.
class RawPingPong {
public:
  RawPingPong() {
    openpty(&master_, &slave_, nullptr, nullptr, nullptr);
    termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    peer_ = std::thread([this] {
      uint8_t buf[32];
      const uint8_t ack[3] = {0x06, '0', '0'};
      const uint8_t reply[17] = {0x02, '0', '0', '1', '0', 'P', 'A',  'P', '0',
                                 '1',  '1', '0', '0', '3', '0', 0x03, 0};
      for (;;) {
        ReadExactly(master_, buf, 10);
        if (buf[0] != 0x02) return; // told to stop
        WriteAll(master_, ack, 3);
        ReadExactly(master_, buf, 3);
        WriteAll(master_, reply, 17);
      }
    });
  }
  ~RawPingPong() {
    const uint8_t stop[10] = {};
    WriteAll(slave_, stop, 10);
    peer_.join();
    close(master_);
    close(slave_);
  }
  double RoundMicros() {
    const uint8_t frame[10] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
    const uint8_t enq[3] = {0x05, '0', '0'};
    uint8_t buf[32];
    const auto start = Clock::now();
    WriteAll(slave_, frame, 10);
    ReadExactly(slave_, buf, 3);
    WriteAll(slave_, enq, 3);
    ReadExactly(slave_, buf, 17);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

private:
  int master_ = -1, slave_ = -1;
  std::thread peer_;
};

// The library's state query against the simulated unit.
class LibraryLine {
public:
  LibraryLine()
      : unit_(kavro::sim::Unit::OnPty({})), port_(Kavro_CommOpen(unit_->path().c_str())) {}
  ~LibraryLine() { Kavro_CommClose(port_); }
  // Wall time in microseconds; adds the calling thread's CPU time to cpu_ms.
  double CommandMicros(int reply_delay_ms, double &cpu_ms) {
    if (reply_delay_ms > 0) {
      kavro::sim::Fault fault;
      fault.reply_delay_ms = reply_delay_ms;
      unit_->QueueFault(fault);
    }
    char trace[KV_TRACE_SIZE_MAX];
    uint8_t state[KV_STATE_SIZE];
    const double cpu0 = ThreadCpuMs();
    const auto start = Clock::now();
    if (Kavro_QueryState(port_, 0, state, trace) != KV_OK) std::fprintf(stderr, "command failed\n");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    cpu_ms += ThreadCpuMs() - cpu0;
    return us;
  }

private:
  std::unique_ptr<kavro::sim::Unit> unit_;
  HANDLE port_;
};

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int slow_rounds = argc > 2 ? std::atoi(argv[2]) : 6;

  // Raw and library rounds alternate, so that the machine's noise falls on
  // both alike.
  RawPingPong raw;
  LibraryLine line;
  std::vector<double> raw_us, lib_us;
  double fast_cpu_ms = 0;
  for (int i = 0; i < rounds; ++i) {
    raw_us.push_back(raw.RoundMicros());
    lib_us.push_back(line.CommandMicros(0, fast_cpu_ms));
  }
  double slow_cpu_ms = 0, slow_wall_ms = 0;
  std::vector<double> slow_us;
  for (int i = 0; i < slow_rounds; ++i) {
    slow_us.push_back(line.CommandMicros(500, slow_cpu_ms));
    slow_wall_ms += slow_us.back() / 1000;
  }
  const double r = Median(raw_us), lib = Median(lib_us);

  std::printf("state query, %d rounds on a pseudo-terminal\n", rounds);
  std::printf("  raw ping-pong of the same bytes   median %8.1f us\n", r);
  std::printf("  library, zero-delay unit          median %8.1f us   cpu %6.1f us/command\n", lib,
              1000 * fast_cpu_ms / rounds);
  std::printf("  ratio library / raw               %8.2f   (target <= 1.50)\n", lib / r);
  std::printf("unit answering after 500 ms, %d commands\n", slow_rounds);
  std::printf("  library                           median %8.1f ms   cpu %6.3f ms/command\n",
              Median(slow_us) / 1000, slow_cpu_ms / slow_rounds);
  std::printf(
      "  cpu / wall while waiting          %8.3f %%  (target <= 2 %%; polling burns 100 %%)\n",
      100 * slow_cpu_ms / slow_wall_ms);
  return 0;
}
