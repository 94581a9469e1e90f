// Time per command of the Windows DLL against kavro-sim on a COM port, next
// to a raw ping-pong of the same bytes with the same unit through the same
// port, in one run; then the CPU time of commands whose reply comes after
// 500 ms. Prints figures and ratios; asserts nothing. Run by
// bench/run-windows-bench, which gives the unit the fault script:
//
//   windows_bench.exe --print-faults [ROUNDS [SLOW]]   the unit's script
//   windows_bench.exe COM12 [ROUNDS [SLOW]]            the measurement
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kavro_DLL.h"

namespace {

constexpr int kBlock = 100; // raw and library rounds alternate in blocks of this many
constexpr int kSlowReplyMs = 500;

double Micros() {
  static LARGE_INTEGER frequency;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

double ThreadCpuMs() {
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  const auto ms = [](const FILETIME &f) {
    return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                               f.dwLowDateTime) /
           1e4;
  };
  return ms(kernel) + ms(user);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The state query's bytes, written and read with plain blocking calls: the
// frame, the unit's ACK, the ENQ, the 17-byte reply.
class RawLine {
public:
  explicit RawLine(const std::string &device) {
    h_ = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                     nullptr);
    if (h_ == INVALID_HANDLE_VALUE) return;
    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    GetCommState(h_, &dcb);
    BuildCommDCBA("9600,n,8,1", &dcb);
    SetCommState(h_, &dcb);
    COMMTIMEOUTS t = {0, 0, 1000, 40, 200}; // a read returns when all its bytes are there
    SetCommTimeouts(h_, &t);
    PurgeComm(h_, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
  }
  ~RawLine() {
    if (ok()) CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  // Wall time of one round in microseconds; negative when the unit's bytes
  // did not all come.
  double RoundMicros() {
    static const BYTE frame[10] = {0x02, '0', '0', '0', '3', 'A', 'P', '0', 0x03, 0x23};
    BYTE buf[32];
    DWORD n = 0, got1 = 0, got2 = 0;
    const double start = Micros();
    WriteFile(h_, frame, sizeof frame, &n, nullptr);
    ReadFile(h_, buf, 3, &got1, nullptr);
    const BYTE enq[3] = {0x05, buf[1], buf[2]};
    WriteFile(h_, enq, sizeof enq, &n, nullptr);
    ReadFile(h_, buf, 17, &got2, nullptr);
    const double us = Micros() - start;
    return got1 == 3 && got2 == 17 ? us : -1;
  }

private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The library's state query; adds the thread's CPU time to cpu_ms.
double CommandMicros(HANDLE port, double &cpu_ms) {
  char trace[KV_TRACE_SIZE_MAX];
  unsigned char state[KV_STATE_SIZE];
  const double cpu0 = ThreadCpuMs();
  const double start = Micros();
  const int r = Kavro_QueryState(port, 0, state, trace);
  const double us = Micros() - start;
  cpu_ms += ThreadCpuMs() - cpu0;
  return r == KV_OK ? us : -1;
}

} // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 2 ? std::max(kBlock, std::atoi(argv[2]) / kBlock * kBlock) : 2000;
  const int slow_rounds = argc > 3 ? std::atoi(argv[3]) : 6;
  if (argc > 1 && std::strcmp(argv[1], "--print-faults") == 0) {
    for (int i = 0; i < 2 * rounds; ++i)
      std::printf("none\n");
    for (int i = 0; i < slow_rounds; ++i)
      std::printf("reply-delay=%d\n", kSlowReplyMs);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: windows_bench COMn [ROUNDS [SLOW]]\n");
    return 64;
  }
  const std::string com = argv[1];
  const std::string device = "\\\\.\\" + com;

  std::vector<double> raw_us, lib_us;
  double fast_cpu_ms = 0;
  int failures = 0;
  for (int done = 0; done < rounds; done += kBlock) {
    {
      RawLine raw(device);
      if (!raw.ok()) {
        std::fprintf(stderr, "cannot open %s\n", device.c_str());
        return 1;
      }
      for (int i = 0; i < kBlock; ++i) {
        const double us = raw.RoundMicros();
        if (us < 0)
          ++failures;
        else
          raw_us.push_back(us);
      }
    }
    HANDLE port = Kavro_CommOpen(com.c_str());
    if (port == nullptr) {
      std::fprintf(stderr, "Kavro_CommOpen(%s) failed\n", com.c_str());
      return 1;
    }
    for (int i = 0; i < kBlock; ++i) {
      const double us = CommandMicros(port, fast_cpu_ms);
      if (us < 0)
        ++failures;
      else
        lib_us.push_back(us);
    }
    Kavro_CommClose(port);
  }

  HANDLE port = Kavro_CommOpen(com.c_str());
  double slow_cpu_ms = 0, slow_wall_ms = 0;
  std::vector<double> slow_us;
  for (int i = 0; port != nullptr && i < slow_rounds; ++i) {
    const double us = CommandMicros(port, slow_cpu_ms);
    if (us < 0) ++failures;
    slow_us.push_back(us);
    slow_wall_ms += us / 1000;
  }
  if (port != nullptr) Kavro_CommClose(port);
  if (raw_us.empty() || lib_us.empty() || slow_us.empty()) {
    std::fprintf(stderr, "no complete rounds\n");
    return 1;
  }

  const double r = Median(raw_us), lib = Median(lib_us);
  std::printf("state query, %d rounds on %s, %d-bit DLL under Wine\n", rounds, com.c_str(),
              static_cast<int>(8 * sizeof(void *)));
  std::printf("  raw ping-pong of the same bytes   median %8.1f us\n", r);
  std::printf("  library                           median %8.1f us   cpu %6.1f us/command\n", lib,
              1000 * fast_cpu_ms / rounds);
  std::printf("  ratio library / raw               %8.2f   (target <= 1.50)\n", lib / r);
  std::printf("unit answering after %d ms, %d commands\n", kSlowReplyMs, slow_rounds);
  std::printf("  library                           median %8.1f ms   cpu %6.3f ms/command\n",
              Median(slow_us) / 1000, slow_cpu_ms / slow_rounds);
  // Totals, since the thread clock may count in coarse steps (10 ms under
  // Wine): a zero here means less than one step over all the commands.
  std::printf(
      "  cpu / wall while waiting          %8.3f %%  (%.0f ms of %.0f ms; spinning: 100 %%)\n",
      100 * slow_cpu_ms / slow_wall_ms, slow_cpu_ms, slow_wall_ms);
  if (failures) std::printf("  %d rounds failed\n", failures);
  return 0;
}
