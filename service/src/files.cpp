#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavrod {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = kKiB * kKiB;

std::string Size(size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

} // namespace

std::string ReadBoundedFile(const std::string &path, size_t limit, const std::string &what,
                            std::string &text) {
  const std::string name = "the " + what + " " + path;
  // No controlling terminal from a device path, and no waiting on one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "cannot read " + name + ": " + std::strerror(errno);
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      close(fd);
      return "cannot read " + name + ": " + std::strerror(error);
    }
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got > limit) return name + " is larger than " + Size(limit);
  out.resize(got);
  text = std::move(out);
  return "";
}

bool OthersMayAccess(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
}

} // namespace kavrod
