#include "ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kavro::tool {

namespace {

std::vector<std::string> Entries(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) out.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// A /dev/ttyS* node exists for every possible UART; only some have one.
bool UartAnswers(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == EACCES || errno == EBUSY; // present, just not ours
  serial_struct ss;
  const bool ok = ioctl(fd, TIOCGSERIAL, &ss) == 0 && ss.type != PORT_UNKNOWN;
  close(fd);
  return ok;
}

} // namespace

std::vector<SerialDevice> ListSerialDevices() {
  std::vector<SerialDevice> out;
  for (const std::string &link : Entries("/dev/serial/by-id", "")) {
    char target[PATH_MAX];
    const char *real = realpath(link.c_str(), target);
    out.push_back({link, real ? std::string("-> ") + real : "(dangling link)"});
  }
  for (const char *prefix : {"ttyUSB", "ttyACM"})
    for (const std::string &dev : Entries("/dev", prefix))
      out.push_back({dev, "USB serial"});
  for (const std::string &dev : Entries("/dev", "ttyS"))
    if (UartAnswers(dev)) out.push_back({dev, "on-board UART"});
  return out;
}

void AddPortsSubcommand(std::vector<Subcommand> &table) {
  Subcommand sc;
  sc.name = "ports";
  sc.help = "list the serial devices present";
  sc.run = [](const Settings &, const std::vector<std::string> &) {
    const auto devices = ListSerialDevices();
    if (devices.empty()) std::printf("no serial devices found\n");
    for (const auto &d : devices)
      std::printf("%s  %s\n", d.path.c_str(), d.detail.c_str());
    return kExitOk;
  };
  table.push_back(sc);
}

} // namespace kavro::tool
