// The system calls of the POSIX port, as one table of function pointers.
// port_posix.cpp makes every call through it; tests swap an entry to make a
// call fail (EINTR, EIO, a short write, a failing ioctl) or to count calls,
// and swap the clock to move time. The table has hidden visibility: it is
// reachable from the static library the tests link, never exported from the
// shared one.
#pragma once

#include <cstddef>
#include <ctime>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

namespace kavro::port {

struct SystemCalls {
  int (*open)(const char *path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buffer, size_t count);
  ssize_t (*write)(int fd, const void *bytes, size_t count);
  int (*poll)(pollfd *fds, nfds_t count, int timeout_ms);
  int (*ioctl)(int fd, unsigned long request, void *arg);
  int (*fcntl)(int fd, int command, int arg);
  int (*isatty)(int fd);
  int (*tcgetattr)(int fd, termios *settings);
  int (*tcsetattr)(int fd, int when, const termios *settings);
  int (*tcflush)(int fd, int queue);
  int (*flock)(int fd, int operation);
  int (*clock_gettime)(clockid_t clock, timespec *now);
  int (*eventfd)(unsigned int initial, int flags);
  pid_t (*getpid)();
};

// The calls of the C library.
extern const SystemCalls kSystemCalls;

// The table in use; starts as kSystemCalls.
SystemCalls &Sys();

} // namespace kavro::port
