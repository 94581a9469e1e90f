/*
 * Fills a table with the C library's calls and keeps two copies: Sys() hands out the writable one,
 * so a swapped entry affects later calls made through it, while kSystemCalls keeps the originals
 * to restore from.
 */
#include "port/system_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kavro::port {

namespace {
// open, ioctl and fcntl take variable arguments; these give them one shape.
int Open(const char *path, int flags) { return ::open(path, flags); }
int Ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int Fcntl(int fd, int command, int arg) { return ::fcntl(fd, command, arg); }
ssize_t Read(int fd, void *buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t Write(int fd, const void *bytes, size_t count) { return ::write(fd, bytes, count); }

int EventFd(unsigned int initial, int flags) { return ::eventfd(initial, flags); }

// Positional: the order must match the members of SystemCalls.
constexpr SystemCalls kLibC = {
    Open,        ::close,     Read,      Write,   ::poll,          Ioctl,   Fcntl,    ::isatty,
    ::tcgetattr, ::tcsetattr, ::tcflush, ::flock, ::clock_gettime, EventFd, ::getpid,
};

// Constant-initialised, so it is ready before any dynamic initialiser runs.
SystemCalls g_calls = kLibC;
} // namespace

const SystemCalls kSystemCalls = kLibC;

SystemCalls &Sys() { return g_calls; }

} // namespace kavro::port
