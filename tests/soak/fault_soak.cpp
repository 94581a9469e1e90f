// Fault soak: many commands against the simulated unit on a pseudo-terminal,
// each a wire case drawn at random (seeded) from the shared case table,
// each compared with the result and the trace that case must give. Then
// open/close cycles in two threads at once. Reports the figures, and the
// process's descriptors and memory before and after; exits non-zero on any
// mismatch or growth.
//
//   fault_soak [commands] [seed] [open-close cycles]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "commands/export_calls.h"
#include "e2e_cases.h"
#include "unit.h"

namespace {

using kavro::sim::Bytes;

int OpenDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (dirent *e = readdir(d))
    n += e->d_name[0] != '.';
  closedir(d);
  return n - 1; // the directory's own descriptor
}

long RssKiB() {
  FILE *f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  if (f) std::fclose(f);
  return kib;
}

using kavro::e2e::WireCase;

// The wire cases the soak draws from: those of the state query and the
// reset, whose result does not depend on what earlier commands did, with a
// fault or none. Cases that wait on a time-out are drawn rarely, and the
// ones that wait seconds not at all.
struct Pool {
  std::vector<const WireCase *> quick, slow;
  Pool() {
    auto add = [this](const WireCase &c) {
      const std::string cmd = c.command;
      if (!c.fault || (cmd != "Kavro_QueryState" && cmd != "Kavro_Reset")) return;
      if (c.waits_ms > 1000) return;
      (c.waits_ms || c.settle_ms || std::string(c.fault).find("delay") != std::string::npos ? slow
                                                                                            : quick)
          .push_back(&c);
    };
    for (const WireCase &c : kavro::e2e::kCases)
      add(c);
    for (const WireCase &c : kavro::e2e::kLineEndCases)
      add(c);
  }
  const WireCase &Draw(std::mt19937 &rng) const {
    const bool rare = std::uniform_int_distribution<int>(0, 199)(rng) == 0;
    const auto &from = rare ? slow : quick;
    return *from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  }
};

struct Line_ {
  std::unique_ptr<kavro::sim::Unit> unit;
  HANDLE port = nullptr;
  void Open() {
    kavro::sim::Options o;
    o.model.enabled = true;
    unit = kavro::sim::Unit::OnPty(o);
    port = Kavro_CommOpen(unit->path().c_str());
  }
  void Close() {
    if (port) Kavro_CommClose(port);
    port = nullptr;
    unit.reset();
  }
};

} // namespace

int main(int argc, char **argv) {
  const int commands = argc > 1 ? std::atoi(argv[1]) : 5000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 1;
  const int cycles = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::mt19937 rng(seed);
  const Pool pool;

  Line_ line;
  line.Open();
  std::map<std::string, int> by_kind;
  int mismatches = 0, reopened = 0;
  int fds_before = 0;
  long rss_before = 0;
  const int warm_up = commands / 10;

  for (int i = 0; i < commands; ++i) {
    if (i == warm_up) {
      fds_before = OpenDescriptors();
      rss_before = RssKiB();
    }
    const WireCase &c = pool.Draw(rng);
    ++by_kind[c.name];
    kavro::sim::Fault f;
    std::string error;
    if (!kavro::sim::ParseFault(c.fault, f, error)) {
      std::fprintf(stderr, "bad fault %s: %s\n", c.fault, error.c_str());
      return 2;
    }
    line.unit->ClearRecord();
    line.unit->QueueFault(f);
    char trace[KV_TRACE_SIZE_MAX];
    unsigned char area[KV_RESET_INFO_SIZE];
    const int r =
        kavro::commands::CallExport(*kavro::commands::FindCommandByExport(c.command), line.port,
                                    {static_cast<uint8_t>(c.address)}, area, trace);
    if (c.settle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));

    const std::string want = kavro::e2e::ExpectedTrace(c, line.unit->Received(), line.unit->Sent());
    if (r != c.result || want != trace) {
      if (++mismatches <= 5)
        std::fprintf(stderr, "mismatch #%d (%s): result %d, want %d\ntrace:\n%swant:\n%s", i,
                     c.name, r, c.result, trace, want.c_str());
    }
    if (line.unit->HungUp()) {
      line.Close();
      line.Open();
      ++reopened;
    }
  }
  line.Close();
  line.Open();
  const int fds_after = OpenDescriptors();
  const long rss_after = RssKiB();

  // Open/close cycles, with a command now and then: two threads at once,
  // each on its own line, so that opens and closes interleave.
  Line_ other;
  other.Open();
  const std::string paths[2] = {line.unit->path(), other.unit->path()};
  for (Line_ *l : {&line, &other}) {
    Kavro_CommClose(l->port);
    l->port = nullptr;
  }
  const int cycle_fds_before = OpenDescriptors();
  std::atomic<int> cycle_failures{0};
  const auto cycle = [cycles, &cycle_failures](const std::string &path) {
    for (int i = 0; i < cycles; ++i) {
      HANDLE h = i % 2 ? Kavro_CommOpen(path.c_str()) : Kavro_CommOpenWithBaud(path.c_str(), 19200);
      if (!h) {
        ++cycle_failures;
        continue;
      }
      if (i % 100 == 3) { // an open at 9600, the unit's rate: it hears no other
        char trace[KV_TRACE_SIZE_MAX];
        unsigned char state[KV_STATE_SIZE];
        cycle_failures += Kavro_QueryState(h, 0, state, trace) != KV_OK;
      }
      cycle_failures += Kavro_CommClose(h) != KV_OK;
      if (i % 100 == 1) { // the closed handle is refused, and the next open is not disturbed
        char trace[KV_TRACE_SIZE_MAX];
        unsigned char state[KV_STATE_SIZE];
        cycle_failures += Kavro_CommClose(h) != KV_ERR_CLOSE;
        cycle_failures += Kavro_QueryState(h, 0, state, trace) != KV_ERR_PROTOCOL;
        // So are made-up ones: a small number and a pointer to zeroed memory.
        alignas(16) unsigned char zeroed[64] = {};
        for (HANDLE forged : {reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + i)),
                              static_cast<HANDLE>(zeroed)}) {
          cycle_failures += Kavro_QueryState(forged, 0, state, trace) != KV_ERR_PROTOCOL;
          cycle_failures += Kavro_CommClose(forged) != KV_ERR_CLOSE;
        }
      }
    }
  };
  std::thread second(cycle, paths[1]);
  cycle(paths[0]);
  second.join();
  const int cycle_fds_after = OpenDescriptors();
  line.Close();
  other.Close();

  std::printf("fault soak, seed %u: %d commands, %d mismatches, %d reopened after hang-ups\n", seed,
              commands, mismatches, reopened);
  for (const auto &[kind, n] : by_kind)
    std::printf("  %-40s %6d\n", kind.c_str(), n);
  std::printf("descriptors: %d before, %d after; memory (RSS): %ld KiB before, %ld KiB after\n",
              fds_before, fds_after, rss_before, rss_after);
  std::printf("open/close: %d cycles in each of two threads, %d failures, descriptors %d before, "
              "%d after\n",
              cycles, cycle_failures.load(), cycle_fds_before, cycle_fds_after);
  // Under AddressSanitizer freed memory sits in its quarantine, so the
  // resident size says nothing there; LeakSanitizer checks for leaks at exit.
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr bool kJudgeMemory = false;
#else
  constexpr bool kJudgeMemory = true;
#endif
#else
  constexpr bool kJudgeMemory = true;
#endif
  if (!kJudgeMemory) std::printf("(memory not judged under AddressSanitizer)\n");
  const bool grew = fds_after > fds_before || cycle_fds_after > cycle_fds_before ||
                    (kJudgeMemory && rss_after > rss_before + 1024);
  const int failed = mismatches + cycle_failures + (grew ? 1 : 0);
  std::printf("%d passed, %d failed\n", failed ? 0 : 1, failed ? 1 : 0);
  return failed ? 1 : 0;
}
