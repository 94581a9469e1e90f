// The serial devices of a Linux machine, read from sysfs and /dev.
#include "ports.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kavro::tool {

namespace {

std::vector<std::string> Entries(const std::string &dir, const std::string &prefix = "") {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string RealPath(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The first line of a sysfs attribute, bounded.
std::string Attribute(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  if (in) {
    char buf[256] = {};
    in.getline(buf, sizeof buf);
    line = buf;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
    line.pop_back();
  return line;
}

std::string Basename(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::map<std::string, std::string> ByIdLinks() {
  std::map<std::string, std::string> links;
  for (const std::string &name : Entries("/dev/serial/by-id"))
    links[RealPath("/dev/serial/by-id/" + name)] = "/dev/serial/by-id/" + name;
  return links;
}

// sysfs facts for /dev/NAME: driver, the USB device above it, whether an
// on-board UART slot has hardware (its port type reads 0, unknown, if not).
void ReadSysfs(const std::string &name, SerialDevice &d) {
  const std::string cls = "/sys/class/tty/" + name;
  const std::string dev = RealPath(cls + "/device");
  if (dev.empty()) return;
  d.driver = Basename(RealPath(dev + "/driver"));
  const std::string type = Attribute(cls + "/type");
  if (!type.empty() && name.rfind("ttyS", 0) == 0) d.hardware = type != "0";
  for (std::string up = dev; up.size() > 5; up = up.substr(0, up.rfind('/'))) {
    if (access((up + "/idVendor").c_str(), R_OK) != 0) continue;
    d.vendor_id = Attribute(up + "/idVendor");
    d.product_id = Attribute(up + "/idProduct");
    d.manufacturer = Attribute(up + "/manufacturer");
    d.product = Attribute(up + "/product");
    d.serial = Attribute(up + "/serial");
    break;
  }
}

std::string UserName(uid_t uid) {
  const passwd *p = getpwuid(uid);
  return p ? p->pw_name : std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group *g = getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// What a user who may not open the device can do, from its owner, group and
// mode. Joining a group helps only when the group can read and write it, and
// never is the group root (gid 0) the advice.
std::string AccessAdvice(const struct stat &st) {
  const std::string group = GroupName(st.st_gid);
  const bool group_rw = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
  if (st.st_gid != 0 && group_rw)
    return "the device belongs to group " + group +
           ", which can read and write it (sudo usermod -aG " + group +
           " $USER, then log in again)";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const bool owner_rw = (st.st_mode & S_IRUSR) && (st.st_mode & S_IWUSR);
  const std::string who =
      st.st_uid != 0 && owner_rw ? "only its owner " + UserName(st.st_uid) : "only root";
  return who + " can open it (owner " + UserName(st.st_uid) + ", group " + group + ", mode " +
         mode + "); the udev rule /usr/share/kavro/udev/60-kavro.rules gives a unit's adapter " +
         "to the dialout group, mode 0660 (copy it to /etc/udev/rules.d and set its ids)";
}

// Permission and whether another program holds it. Only a character device
// is opened, without waiting for carrier (O_NONBLOCK), and nothing is sent:
// a path the user names that is something else is never opened.
void ReadAccess(SerialDevice &d) {
  struct stat st;
  if (stat(d.device.c_str(), &st) != 0) {
    d.access_hint = std::strerror(errno);
    return;
  }
  if (access(d.device.c_str(), R_OK | W_OK) != 0) {
    d.access_hint = std::strerror(errno);
    if (errno == EACCES) d.access_hint += ": " + AccessAdvice(st);
    return;
  }
  if (!S_ISCHR(st.st_mode)) {
    d.access_hint = "not a serial device";
    return;
  }
  const int fd = open(d.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    d.busy = errno == EBUSY;
    d.can_open = false;
    d.access_hint = std::strerror(errno);
    return;
  }
  if (!isatty(fd)) {
    close(fd);
    d.access_hint = "not a serial device";
    return;
  }
  d.can_open = true;
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) d.busy = true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) d.busy = true;
  close(fd);
}

SerialDevice Describe(const std::string &path, const std::map<std::string, std::string> &by_id) {
  SerialDevice d;
  d.path = path;
  d.device = RealPath(path);
  if (d.device.empty()) d.device = path;
  const auto link = by_id.find(d.device);
  if (link != by_id.end()) d.by_id = link->second;
  if (d.device.rfind("/dev/pts/", 0) == 0) {
    d.driver = "pty";
  } else {
    ReadSysfs(Basename(d.device), d);
  }
  if (d.hardware) ReadAccess(d);
  return d;
}

} // namespace

SerialDevice DescribeSerialDevice(const std::string &path) { return Describe(path, ByIdLinks()); }

std::vector<SerialDevice> ListSerialDevices(bool all) {
  const auto by_id = ByIdLinks();
  std::vector<SerialDevice> out;
  for (const std::string &name : Entries("/sys/class/tty")) {
    // Only lines with a device behind them: no consoles, no virtual terminals.
    if (access(("/sys/class/tty/" + name + "/device").c_str(), F_OK) != 0) continue;
    if (access(("/dev/" + name).c_str(), F_OK) != 0) continue;
    SerialDevice d = Describe("/dev/" + name, by_id);
    if (d.hardware || all) out.push_back(d);
  }
  if (all)
    for (const std::string &name : Entries("/dev/pts"))
      if (name != "ptmx") out.push_back(Describe("/dev/pts/" + name, by_id));
  return out;
}

} // namespace kavro::tool
