// Time and CPU per command against the simulated unit on a pseudo-terminal,
// next to a raw ping-pong of the same bytes over a pseudo-terminal, measured
// in one run. Prints figures and ratios; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
// the peer answers 10 bytes with 3, and 3 bytes with 17.
std::vector<double> RawPingPong(int rounds) {
  int master, slave;
  openpty(&master, &slave, nullptr, nullptr, nullptr);
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::thread peer([&] {
    uint8_t buf[32];
    const uint8_t ack[3] = {0x06, '0', '0'};
    uint8_t reply[17] = {0x02, '0', '0', '1', '0', 'P', 'A', 'P', '0', '1', '1', '0', '0', '3', '0', 0x03, 0};
    for (int i = 0; i < rounds; ++i) {
      ReadExactly(master, buf, 10);
      WriteAll(master, ack, 3);
      ReadExactly(master, buf, 3);
      WriteAll(master, reply, 17);
    }
  });
  const uint8_t frame[10] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
  const uint8_t enq[3] = {0x05, '0', '0'};
  uint8_t buf[32];
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    WriteAll(slave, frame, 10);
    ReadExactly(slave, buf, 3);
    WriteAll(slave, enq, 3);
    ReadExactly(slave, buf, 17);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  peer.join();
  close(master);
  close(slave);
  return times;
}

struct LibraryFigures {
  std::vector<double> wall_us;
  double cpu_ms = 0;
  double wall_ms = 0;
};

LibraryFigures LibraryCommands(int rounds, int reply_delay_ms) {
  kavro::sim::Options o;
  auto unit = kavro::sim::Unit::OnPty(o);
  HANDLE h = Kavro_CommOpen(unit->path().c_str());
  LibraryFigures f;
  for (int i = 0; i < rounds; ++i) {
    if (reply_delay_ms > 0) {
      kavro::sim::Fault fault;
      fault.reply_delay_ms = reply_delay_ms;
      unit->QueueFault(fault);
    }
    char trace[KV_TRACE_SIZE_MAX];
    uint8_t state[KV_STATE_SIZE];
    const double cpu0 = ThreadCpuMs();
    const auto start = Clock::now();
    if (Kavro_QueryState(h, 0, state, trace) != KV_OK) std::fprintf(stderr, "command failed\n");
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    f.cpu_ms += ThreadCpuMs() - cpu0;
    f.wall_ms += us / 1000;
    f.wall_us.push_back(us);
  }
  Kavro_CommClose(h);
  return f;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int slow_rounds = argc > 2 ? std::atoi(argv[2]) : 6;

  const double raw = Median(RawPingPong(rounds));
  const LibraryFigures fast = LibraryCommands(rounds, 0);
  const LibraryFigures slow = LibraryCommands(slow_rounds, 500);
  const double lib = Median(fast.wall_us);

  std::printf("state query, %d rounds on a pseudo-terminal\n", rounds);
  std::printf("  raw ping-pong of the same bytes   median %8.1f us\n", raw);
  std::printf("  library, zero-delay unit          median %8.1f us   cpu %6.1f us/command\n", lib,
              1000 * fast.cpu_ms / rounds);
  std::printf("  ratio library / raw               %8.2f   (target <= 1.50)\n", lib / raw);
  std::printf("unit answering after 500 ms, %d commands\n", slow_rounds);
  std::printf("  library                           median %8.1f ms   cpu %6.3f ms/command\n",
              Median(slow.wall_us) / 1000, slow.cpu_ms / slow_rounds);
  std::printf("  cpu / wall while waiting          %8.3f %%  (target <= 2 %%; polling burns 100 %%)\n",
              100 * slow.cpu_ms / slow.wall_ms);
  return 0;
}
