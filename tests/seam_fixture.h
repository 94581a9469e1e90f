// Helpers over the POSIX port's system-call table: a scope that puts the
// table back, and counting of the calls the library makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "port/system_calls.h"

// Restores the table on leaving the scope, whatever the test swapped.
struct SeamScope {
  SeamScope() : saved(kavro::port::Sys()) {}
  ~SeamScope() { kavro::port::Sys() = saved; }
  SeamScope(const SeamScope &) = delete;
  SeamScope &operator=(const SeamScope &) = delete;
  kavro::port::SystemCalls saved;
};

// Calls made through the table since Install or Reset, per entry.
struct CallCounts {
  std::atomic<int> open{0}, close{0}, read{0}, write{0}, poll{0}, ioctl{0}, fcntl{0}, isatty{0},
      tcgetattr{0}, tcsetattr{0}, tcflush{0}, flock{0}, clock_gettime{0}, eventfd{0}, getpid{0};

  // Calls that enter the kernel: all but the clock, which the C library
  // answers from the vDSO.
  int SystemCalls() const {
    return open + close + read + write + poll + ioctl + fcntl + isatty + tcgetattr + tcsetattr +
           tcflush + flock + eventfd + getpid;
  }
  void Reset() {
    for (std::atomic<int> *c :
         {&open, &close, &read, &write, &poll, &ioctl, &fcntl, &isatty, &tcgetattr, &tcsetattr,
          &tcflush, &flock, &clock_gettime, &eventfd, &getpid})
      *c = 0;
  }
};

// Counts every call into `counts`, then makes it through the table that was
// in use when Install was called (which may itself inject faults).
class CountingSeam {
public:
  static CallCounts &Install() {
    below() = kavro::port::Sys();
    counts().Reset();
    kavro::port::SystemCalls &t = kavro::port::Sys();
    t.open = [](const char *p, int f) { return ++counts().open, below().open(p, f); };
    t.close = [](int fd) { return ++counts().close, below().close(fd); };
    t.read = [](int fd, void *b, size_t n) { return ++counts().read, below().read(fd, b, n); };
    t.write = [](int fd, const void *b, size_t n) {
      return ++counts().write, below().write(fd, b, n);
    };
    t.poll = [](pollfd *f, nfds_t n, int ms) { return ++counts().poll, below().poll(f, n, ms); };
    t.ioctl = [](int fd, unsigned long r, void *a) {
      return ++counts().ioctl, below().ioctl(fd, r, a);
    };
    t.fcntl = [](int fd, int c, int a) { return ++counts().fcntl, below().fcntl(fd, c, a); };
    t.isatty = [](int fd) { return ++counts().isatty, below().isatty(fd); };
    t.tcgetattr = [](int fd, termios *s) { return ++counts().tcgetattr, below().tcgetattr(fd, s); };
    t.tcsetattr = [](int fd, int w, const termios *s) {
      return ++counts().tcsetattr, below().tcsetattr(fd, w, s);
    };
    t.tcflush = [](int fd, int q) { return ++counts().tcflush, below().tcflush(fd, q); };
    t.flock = [](int fd, int op) { return ++counts().flock, below().flock(fd, op); };
    t.clock_gettime = [](clockid_t c, timespec *ts) {
      return ++counts().clock_gettime, below().clock_gettime(c, ts);
    };
    t.eventfd = [](unsigned int v, int f) { return ++counts().eventfd, below().eventfd(v, f); };
    t.getpid = [] { return ++counts().getpid, below().getpid(); };
    return counts();
  }
  static CallCounts &counts() {
    static CallCounts c;
    return c;
  }

private:
  static kavro::port::SystemCalls &below() {
    static kavro::port::SystemCalls b = kavro::port::kSystemCalls;
    return b;
  }
};

// A clock g_clock_shift_ms ahead of the system's: put into the table's
// clock_gettime, it moves time for the port's waits.
inline std::atomic<uint64_t> g_clock_shift_ms{0};
inline int ShiftedClock(clockid_t clock, timespec *now) {
  const int r = kavro::port::kSystemCalls.clock_gettime(clock, now);
  const uint64_t ms = g_clock_shift_ms.load();
  now->tv_sec += static_cast<time_t>(ms / 1000);
  now->tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (now->tv_nsec >= 1000000000) {
    now->tv_nsec -= 1000000000;
    ++now->tv_sec;
  }
  return r;
}
