// Fault soak: many commands against the simulated unit on a pseudo-terminal,
// each with a fault drawn at random (seeded) from the simulator's catalogue,
// each compared with the result and the trace that fault must give. Then
// open/close cycles. Reports the figures, and the process's descriptors and
// memory before and after; exits non-zero on any mismatch or growth.
//
//   fault_soak [commands] [seed] [open-close cycles]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Kavro_DLL.h"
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

std::string Line(const char *tag, Bytes::const_iterator begin, Bytes::const_iterator end) {
  std::string s = tag;
  char two[4];
  for (auto it = begin; it != end; ++it) {
    std::snprintf(two, sizeof two, "%02X ", *it);
    s += two;
  }
  return s + "\r\n";
}

struct Drawn {
  std::string kind;
  std::string fault;
  bool reset = false; // under the reset timing
  int result = 0;
  int lines = 4;   // trace lines the fault leaves
  size_t junk = 0; // bytes after the ACK
  int settle_ms = 0;
};

Drawn Draw(std::mt19937 &rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Drawn d;
  const int k = pick(0, 199);
  if (k < 40) {
    d = {"none", "none"};
  } else if (k < 55) {
    d = {"nak", "nak", false, -1, 2};
  } else if (k < 70) {
    const int n = pick(1, 8);
    std::string hex;
    char two[3];
    for (int i = 0; i < n; ++i) {
      std::snprintf(two, sizeof two, "%02X", pick(0, 255));
      hex += two;
    }
    d = {"junk after ACK", "junk=" + hex, false, 0, 4, static_cast<size_t>(n)};
  } else if (k < 85) {
    d = {"bad block check", "bad-bcc", false, KV_ERR_BCC, 4};
  } else if (k < 100) {
    d = {"echo mismatch", "echo=X", false, -1, 4};
  } else if (k < 115) {
    d = {"surplus bytes", "surplus=" + std::to_string(pick(1, 3)), false, -1, 3};
  } else if (k < 125) {
    d = {"oversize length", "length=3A30", false, -1, 3};
  } else if (k < 135) {
    d = {"header not STX", "raw=4130303034", false, -1, 3};
  } else if (k < 155) {
    const int code = pick(0, 255);
    char f[32];
    std::snprintf(f, sizeof f, "negative=0x%02X", code);
    d = {"negative reply", f, false, code == 0 ? -1 : code, 4};
  } else if (k < 165) {
    d = {"length -2", "raw=023030302E", false, KV_ERR_BCC, 4};
  } else if (k < 180) {
    d = {"late ACK", "ack-delay=" + std::to_string(pick(1, 5)), false, 0, 4};
  } else if (k < 195) {
    d = {"late reply", "reply-delay=" + std::to_string(pick(1, 5)), false, 0, 4};
  } else if (k < 198) {
    d = {"hang-up", "hangup", false, -1, 3};
  } else {
    d = {"ACK too late for reset", "ack-delay=260", true, -1, 1, 0, 300};
  }
  if (d.kind != "ACK too late for reset" && pick(0, 4) == 0) d.reset = true;
  if (d.kind == "surplus bytes" && d.reset)
    d.reset = false; // keep the reply area of the check simple
  return d;
}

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
    const Drawn d = Draw(rng);
    ++by_kind[d.kind];
    kavro::sim::Fault f;
    std::string error;
    if (!kavro::sim::ParseFault(d.fault, f, error)) {
      std::fprintf(stderr, "bad fault %s: %s\n", d.fault.c_str(), error.c_str());
      return 2;
    }
    line.unit->ClearRecord();
    line.unit->QueueFault(f);
    char trace[KV_TRACE_SIZE_MAX];
    unsigned char area[KV_RESET_INFO_SIZE];
    const int r = d.reset ? Kavro_Reset(line.port, 0, area, trace)
                          : Kavro_QueryState(line.port, 0, area, trace);

    // The trace the fault must give, from what the unit received and sent.
    const Bytes rx = line.unit->Received(), tx = line.unit->Sent();
    std::string want;
    if (rx.size() >= 10) want += Line("TX: ", rx.begin(), rx.begin() + 10);
    if (d.lines >= 2 && tx.size() >= 3) want += Line("RX: ", tx.begin(), tx.begin() + 3);
    if (d.lines >= 3 && rx.size() >= 13) want += Line("TX: ", rx.begin() + 10, rx.begin() + 13);
    if (d.lines >= 4 && tx.size() > 3 + d.junk)
      want += Line("RX: ", tx.begin() + 3 + static_cast<long>(d.junk), tx.end());
    if (r != d.result || want != trace) {
      if (++mismatches <= 5)
        std::fprintf(stderr, "mismatch #%d (%s, %s): result %d, want %d\ntrace:\n%swant:\n%s", i,
                     d.kind.c_str(), d.reset ? "reset" : "state", r, d.result, trace, want.c_str());
    }
    if (d.settle_ms) std::this_thread::sleep_for(std::chrono::milliseconds(d.settle_ms));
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

  // Open/close cycles on one line, with a command now and then.
  const std::string path = line.unit->path();
  Kavro_CommClose(line.port);
  line.port = nullptr;
  const int cycle_fds_before = OpenDescriptors();
  int cycle_failures = 0;
  for (int i = 0; i < cycles; ++i) {
    HANDLE h = i % 2 ? Kavro_CommOpen(path.c_str()) : Kavro_CommOpenWithBaud(path.c_str(), 19200);
    if (!h) {
      ++cycle_failures;
      continue;
    }
    if (i % 100 == 0) {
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
    }
  }
  const int cycle_fds_after = OpenDescriptors();
  line.Close();

  std::printf("fault soak, seed %u: %d commands, %d mismatches, %d reopened after hang-ups\n", seed,
              commands, mismatches, reopened);
  for (const auto &[kind, n] : by_kind)
    std::printf("  %-24s %6d\n", kind.c_str(), n);
  std::printf("descriptors: %d before, %d after; memory (RSS): %ld KiB before, %ld KiB after\n",
              fds_before, fds_after, rss_before, rss_after);
  std::printf("open/close: %d cycles, %d failures, descriptors %d before, %d after\n", cycles,
              cycle_failures, cycle_fds_before, cycle_fds_after);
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
