/*
 * Answers the service's system questions with POSIX and Linux calls, reporting failures as text,
 * false or -1 rather than by throwing an error of its own. ClearLastError, the open and LastError
 * must run in that order on one thread, since errno is per thread; ExplainOpen then sorts the
 * number into a fault.
 */
#include "platform.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kavrod::platform {
namespace {

// The group that may open a device, for the permission hint.
std::string GroupOf(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  group g{};
  group *found = nullptr;
  char buf[1024];
  // The name points into buf, so it is returned as a copy. An entry too long for buf counts as no
  // group.
  if (getgrgid_r(st.st_gid, &g, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return found->gr_name;
}

} // namespace

std::string ReadUpTo(const std::string &path, size_t max, std::string &out) {
  // No controlling terminal from a device path, and no waiting on one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::strerror(errno);
  // A longer file is cut at max without an error. After a failed read out is left untrimmed, so it
  // means something only when the returned text is empty.
  out.assign(max, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may change errno.
      const int error = errno;
      close(fd);
      return std::strerror(error);
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return "";
}

bool OthersMayAccess(const std::string &path) {
  struct stat st {};
  // Group bits count too: 0640 leaves 040, so true; 0600 leaves 0. A failed stat gives false.
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

void ClearLastError() { errno = 0; }
int LastError() { return errno; }

OpenFailure ExplainOpen(const std::string &line, int error) {
  const std::string system =
      error != 0 ? std::error_code(error, std::generic_category()).message() : "no reason given";
  switch (error) {
  case ENOENT:
  case ENODEV:
  case ENXIO: return {OpenFault::NoSuchDevice, system, ""};
  case EACCES:
  case EPERM: {
    const std::string group = GroupOf(line);
    return {OpenFault::PermissionDenied, system,
            "is the service's user in the device's group" +
                (group.empty() ? std::string() : " " + group) + "?"};
  }
  case EBUSY:
  case EWOULDBLOCK: return {OpenFault::Busy, system, ""};
  case ENOTTY:
  case EISDIR: return {OpenFault::NotASerialPort, system, ""};
  default: return {OpenFault::Other, system, ""};
  }
}

bool LineStillThere(const std::string &line) { return access(line.c_str(), F_OK) == 0; }

int ReserveDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void ReleaseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

bool AcceptAndClose(NativeSocket listener) {
  // Accepting takes a descriptor itself, so when none is left the reserve must be released first.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void TrimHeap() { malloc_trim(0); }

} // namespace kavrod::platform
