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
#include <optional>
#include <pwd.h>
#include <set>
#include <signal.h>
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

// The root under which the by-id links, the lock directories and the USB
// serial attributes are looked for: "/" but for the tests, which point
// KAVRO_PORTS_ROOT at a tree of their own. Device nodes and /proc are
// always the system's.
std::string SystemRoot() {
  const char *root = std::getenv("KAVRO_PORTS_ROOT");
  return root && *root ? std::string(root) : std::string();
}

std::map<std::string, std::string> ByIdLinks() {
  std::map<std::string, std::string> links;
  const std::string dir = SystemRoot() + "/dev/serial/by-id";
  for (const std::string &name : Entries(dir)) {
    const std::string link = dir + "/" + name;
    links[RealPath(link)] = link;
  }
  return links;
}

// At most `limit` bytes of a file that is a regular file (or a /proc
// entry), never through a symbolic link; nullopt if it cannot be read.
std::optional<std::string> ReadBounded(const std::string &path, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(fd, &text[got], limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

std::optional<long> Decimal(const std::string &text) {
  size_t at = 0, end = text.size();
  while (at < end && (text[at] == ' ' || text[at] == '\t'))
    ++at;
  while (end > at && (text[end - 1] == '\n' || text[end - 1] == ' ' || text[end - 1] == '\0'))
    --end;
  if (at == end || end - at > 10) return std::nullopt;
  long v = 0;
  for (size_t i = at; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Every process's open character devices, read once from /proc: by device
// number, who holds it; and which pseudo-terminals a process serves (holds
// the master of: it is the far end of that line, not a user of it).
struct ProcessTable {
  struct Process {
    int pid;
    std::string program;
    std::set<dev_t> devices;
    std::set<long> pty_masters; // tty-index of each /dev/ptmx descriptor
  };
  std::vector<Process> processes;
  bool complete = true; // false: some processes' descriptors were not readable
};

ProcessTable ReadProcesses() {
  ProcessTable table;
  const pid_t self = getpid();
  for (const std::string &entry : Entries("/proc")) {
    const std::optional<long> pid = Decimal(entry);
    if (!pid || *pid == self) continue;
    const std::string base = "/proc/" + entry;
    DIR *fds = opendir((base + "/fd").c_str());
    if (!fds) {
      if (errno == EACCES || errno == EPERM) table.complete = false;
      continue; // or it ended meanwhile
    }
    ProcessTable::Process p{static_cast<int>(*pid), "", {}, {}};
    while (dirent *e = readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      // Only descriptors of nodes under /dev are looked at (a stat of
      // anything else could wait on a network or FUSE file system).
      const std::string fd = base + "/fd/" + e->d_name;
      char buf[256];
      const ssize_t n = readlink(fd.c_str(), buf, sizeof buf);
      if (n <= 5 || static_cast<size_t>(n) >= sizeof buf) continue;
      const std::string target(buf, static_cast<size_t>(n));
      struct stat st;
      if (target.rfind("/dev/", 0) != 0 || stat(fd.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        continue;
      p.devices.insert(st.st_rdev);
      if (Basename(target) != "ptmx") continue;
      const std::string info = ReadBounded(base + "/fdinfo/" + e->d_name, 4096).value_or("");
      const size_t at = info.find("tty-index:");
      if (at == std::string::npos) continue;
      const size_t line = info.find('\n', at);
      if (const std::optional<long> index = Decimal(info.substr(at + 10, line - at - 10)))
        p.pty_masters.insert(*index);
    }
    closedir(fds);
    if (p.devices.empty()) continue;
    std::string comm = ReadBounded(base + "/comm", 64).value_or("");
    while (!comm.empty() && comm.back() == '\n')
      comm.pop_back();
    p.program = comm;
    table.processes.push_back(std::move(p));
  }
  return table;
}

// Who has the device open, but for the far end of a pseudo-terminal.
void ReadHolders(SerialDevice &d, const ProcessTable &table) {
  d.holders_complete = table.complete;
  struct stat st;
  if (stat(d.device.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return;
  long pty = -1;
  if (d.device.rfind("/dev/pts/", 0) == 0) pty = Decimal(d.device.substr(9)).value_or(-1);
  for (const ProcessTable::Process &p : table.processes)
    if (p.devices.count(st.st_rdev) && !p.pty_masters.count(pty))
      d.holders.push_back({p.pid, p.program});
}

// The lock directories: /var/lock and /run/lock (often one directory).
std::vector<std::string> LockDirectories() {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const char *dir : {"/var/lock", "/run/lock"}) {
    const std::string path = SystemRoot() + dir;
    const std::string real = RealPath(path);
    if (!real.empty() && seen.insert(real).second) dirs.push_back(path);
  }
  return dirs;
}

// UUCP lock files for the device: LCK..ttyUSB0 (LCK..pts_3 for /dev/pts/3),
// holding the locker's PID as ten ASCII characters or a binary int. Only
// read, never through a link, never written or removed: they are not ours.
void ReadLocks(SerialDevice &d) {
  if (d.device.rfind("/dev/", 0) != 0) return;
  std::string name = d.device.substr(5);
  std::replace(name.begin(), name.end(), '/', '_');
  for (const std::string &dir : LockDirectories()) {
    const std::string path = dir + "/LCK.." + name;
    const std::optional<std::string> text = ReadBounded(path, 64);
    if (!text) continue;
    PortLock lock;
    lock.path = path;
    if (text->size() == sizeof(int) && !Decimal(*text)) {
      int pid = 0;
      std::memcpy(&pid, text->data(), sizeof pid);
      lock.pid = pid > 0 ? pid : 0;
    } else {
      const std::optional<long> pid = Decimal(*text);
      lock.pid = pid && *pid > 0 && *pid <= INT_MAX ? static_cast<int>(*pid) : 0;
    }
    lock.stale = lock.pid == 0 || (kill(lock.pid, 0) != 0 && errno == ESRCH);
    d.locks.push_back(lock);
  }
}

// A USB serial adapter's latency timer (ms), where its driver has one.
void ReadLatencyTimer(SerialDevice &d) {
  const std::string path =
      SystemRoot() + "/sys/bus/usb-serial/devices/" + Basename(d.device) + "/latency_timer";
  const std::optional<long> ms = Decimal(ReadBounded(path, 16).value_or(""));
  if (!ms) return;
  d.latency_timer_ms = static_cast<int>(*ms);
  d.latency_timer_path = path;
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
// a path the user names that is something else is never opened. With
// `probe` false (a holder is known) it is not opened at all.
void ReadAccess(SerialDevice &d, bool probe) {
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
  if (!probe) {
    d.can_open = true;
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

SerialDevice Describe(const std::string &path, const std::map<std::string, std::string> &by_id,
                      const ProcessTable &processes) {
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
  if (!d.hardware) return d;
  ReadHolders(d, processes);
  ReadLocks(d);
  ReadLatencyTimer(d);
  const bool live_lock =
      std::any_of(d.locks.begin(), d.locks.end(), [](const PortLock &l) { return !l.stale; });
  d.busy = !d.holders.empty() || live_lock;
  // The probe open is what /proc cannot tell: whether it opens at all, and an
  // exclusive flag or lock of a program this user cannot look into. A port
  // known to be held is not opened.
  ReadAccess(d, !d.busy);
  return d;
}

} // namespace

std::string StablePortPath(const std::string &path) {
  const std::string device = RealPath(path);
  const auto by_id = ByIdLinks();
  const auto link = by_id.find(device);
  return link != by_id.end() ? link->second : device.empty() ? path : device;
}

SerialDevice DescribeSerialDevice(const std::string &path) {
  return Describe(path, ByIdLinks(), ReadProcesses());
}

std::vector<SerialDevice> ListSerialDevices(bool all) {
  const auto by_id = ByIdLinks();
  const ProcessTable processes = ReadProcesses();
  std::vector<SerialDevice> out;
  for (const std::string &name : Entries("/sys/class/tty")) {
    // Only lines with a device behind them: no consoles, no virtual terminals.
    if (access(("/sys/class/tty/" + name + "/device").c_str(), F_OK) != 0) continue;
    if (access(("/dev/" + name).c_str(), F_OK) != 0) continue;
    SerialDevice d = Describe("/dev/" + name, by_id, processes);
    if (d.hardware || all) out.push_back(d);
  }
  if (all)
    for (const std::string &name : Entries("/dev/pts"))
      if (name != "ptmx") out.push_back(Describe("/dev/pts/" + name, by_id, processes));
  return out;
}

} // namespace kavro::tool
