// Serial port operations over POSIX termios. The handle points to a small
// record holding the descriptor and the time-outs, since Linux keeps no
// time-out record for a port; the host sees only the handle numbers of
// handles.cpp. Every system call goes through the table of system_calls.h.
//
// How a wait of the exchange reaches the kernel: CollectBytes (exchange.cpp)
// wants `need` bytes within a time-out on the 32-bit tick count
// (CommTickCount, the monotonic clock). It asks CommWaitInQueue to sleep for
// the time left plus one millisecond, then takes what waits with one read
// (CommReadWaiting) and checks the count and the elapsed time itself, so a
// wait's verdict depends only on the bytes in hand and the tick count, never
// on how poll returned. CommWaitInQueue sleeps in poll(2) (PollUntil)
// against an absolute deadline on the same clock, retried on EINTR; the
// line's VMIN decides when the terminal driver reports the descriptor
// readable. It stays low while whole frames arrive (one wake, one read per
// frame, no settings change); once a frame has come in pieces it is set to
// each wait's count with one TCSETS ioctl. Each poll also watches the port's
// wake descriptor, which a close from another thread makes readable to end
// the wait.
#include "port/port.h"

#include "port/mode_text.h"
#include "port/system_calls.h"
#include "port/timing.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "Kavro_DLL.h"

namespace kavro::port {

namespace {

struct PosixPort {
  int fd;
  int wake_fd; // eventfd, readable once CommInterrupt was called
  bool interrupted;
  Timeouts timeouts;
  int vmin;      // VMIN currently set on the line; poll(2) reports readable once VMIN bytes wait
  int awaited;   // the count of the last CommWaitInQueue
  bool paced;    // a wake has found fewer bytes than awaited: the line delivers in pieces
  termios line;  // the settings last applied, so VMIN changes need no read-back
  termios found; // the settings at open, put back at close
  pid_t opener;  // only the opening process restores the line and clears TIOCEXCL
  bool set_exclusive; // this open set TIOCEXCL
};

// A null handle (an open that failed) behaves like a closed descriptor:
// every call on it fails, as calls on an invalid handle do elsewhere.
PosixPort *Port(Handle h) {
  static PosixPort no_port{-1, -1, true, Timeouts{}, 0, 0, false, termios{}, termios{}, 0, false};
  return h ? static_cast<PosixPort *>(h) : &no_port;
}

bool Interrupted(const PosixPort *p) { return __atomic_load_n(&p->interrupted, __ATOMIC_ACQUIRE); }

struct RateEntry {
  uint32_t baud;
  speed_t speed;
};
constexpr RateEntry kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000},
};

bool SpeedForBaud(uint32_t baud, speed_t &speed) {
  for (const RateEntry &r : kRates) {
    if (r.baud == baud) {
      speed = r.speed;
      return true;
    }
  }
  return false;
}

uint32_t BaudForSpeed(speed_t speed) {
  for (const RateEntry &r : kRates) {
    if (r.speed == speed) return r.baud;
  }
  return 9600;
}

LineSettings SettingsFromTermios(const termios &t) {
  LineSettings s{};
  s.baud = BaudForSpeed(cfgetospeed(&t));
  if (!(t.c_cflag & PARENB))
    s.parity = 'n';
  else if (t.c_cflag & CMSPAR)
    s.parity = (t.c_cflag & PARODD) ? 'm' : 's';
  else
    s.parity = (t.c_cflag & PARODD) ? 'o' : 'e';
  switch (t.c_cflag & CSIZE) {
  case CS5: s.data_bits = 5; break;
  case CS6: s.data_bits = 6; break;
  case CS7: s.data_bits = 7; break;
  default: s.data_bits = 8; break;
  }
  s.stop_bits = (t.c_cflag & CSTOPB) ? StopBits::Two : StopBits::One;
  return s;
}

bool ApplySettings(const LineSettings &s, termios &t) {
  speed_t speed;
  if (!SpeedForBaud(s.baud, speed) || s.stop_bits == StopBits::OneAndHalf) return false;
  // Raw line: no echo, no canonical mode, no signal characters, no CR/LF
  // translation, no software flow control.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                      IXON | IXOFF | IXANY | IUCLC | IMAXBEL | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
  // Receiver on, modem lines ignored, no hardware flow control.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CREAD | CLOCAL;
  switch (s.data_bits) {
  case 5: t.c_cflag |= CS5; break;
  case 6: t.c_cflag |= CS6; break;
  case 7: t.c_cflag |= CS7; break;
  default: t.c_cflag |= CS8; break;
  }
  switch (s.parity) {
  case 'e': t.c_cflag |= PARENB; break;
  case 'o': t.c_cflag |= PARENB | PARODD; break;
  case 'm': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
  case 's': t.c_cflag |= PARENB | CMSPAR; break;
  default: break;
  }
  if (s.parity != 'n') t.c_iflag |= INPCK;
  if (s.stop_bits == StopBits::Two) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  return true;
}

constexpr int kMaxVmin = 255; // VMIN is one byte

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||        \
    defined(__riscv)
// The kernel's own settings record on these architectures (asm-generic
// termbits), which the C library's record begins with. Setting it with one
// TCSETS ioctl spares the read-backs some C libraries wrap around it.
struct KernelTermios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
};
int ApplyLine(int fd, const termios &t) {
  KernelTermios k{t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_line, {}};
  static_assert(VMIN < sizeof k.c_cc && VTIME < sizeof k.c_cc, "control characters");
  for (size_t i = 0; i < sizeof k.c_cc; ++i)
    k.c_cc[i] = t.c_cc[i];
  return Sys().ioctl(fd, TCSETS, &k);
}
#else
int ApplyLine(int fd, const termios &t) { return Sys().tcsetattr(fd, TCSANOW, &t); }
#endif

// Sets VMIN so that poll(2) wakes only once `count` bytes are queued. The
// settings are those last applied, so only VMIN changes.
bool SetVmin(PosixPort *p, int count) {
  if (count < 1) count = 1;
  if (count > kMaxVmin) count = kMaxVmin;
  if (p->vmin == count) return true;
  if (p->fd < 0) return false;
  p->line.c_cc[VMIN] = static_cast<cc_t>(count);
  if (ApplyLine(p->fd, p->line) != 0) return false;
  p->vmin = count;
  return true;
}

uint64_t NowMs() {
  timespec ts{};
  Sys().clock_gettime(CLOCK_MONOTONIC, &ts);
  return MsFromClock(ts.tv_sec, ts.tv_nsec);
}

// poll(2) for the port's descriptor and its wake descriptor, retried on
// EINTR against an absolute deadline. Returns the port's revents, 0 on
// time-out, or -1 on failure or when the port was interrupted.
int PollUntil(const PosixPort *p, short events, uint64_t deadline_ms) {
  for (;;) {
    pollfd pfd[2] = {{p->fd, events, 0}, {p->wake_fd, POLLIN, 0}};
    const int r = Sys().poll(pfd, 2, PollTimeout(deadline_ms, NowMs()));
    if (r > 0) return pfd[1].revents ? -1 : pfd[0].revents;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// A descriptor of the port never stays on 0, 1 or 2: a host that has closed
// one of its standard descriptors would otherwise print into the port. The
// open's descriptor moves to the lowest free one above 2.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = Sys().fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int reason = errno;
  (void)Sys().close(fd);
  errno = reason;
  return moved;
}

// Closes a descriptor after a failed step of the open, leaving errno as that
// step set it.
void CloseKeepingErrno(int fd) {
  const int reason = errno;
  (void)Sys().close(fd);
  errno = reason;
}

void EnableLowLatency(int fd) {
  serial_struct ss;
  if (Sys().ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)Sys().ioctl(fd, TIOCSSERIAL, &ss); // not every driver takes it
  }
}

} // namespace

Handle CommOpenDevice(const char *name) {
  if (name == nullptr) return nullptr;
  // O_NONBLOCK: opening must not wait for carrier; it stays set, the
  // transfers below do their own waiting.
  const int fd = AboveStandard(Sys().open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return nullptr;
  // Exclusive, like a Windows open with share mode 0: an advisory lock keeps
  // out other opens through this library (also as root), TIOCEXCL other
  // programs' later opens (not root's). A device that another program has
  // already made exclusive is refused, as its open would refuse us.
  int held = 0;
  if (!Sys().isatty(fd) || Sys().flock(fd, LOCK_EX | LOCK_NB) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  if (Sys().ioctl(fd, TIOCGEXCL, &held) == 0 && held) {
    (void)Sys().close(fd);
    errno = EBUSY;
    return nullptr;
  }
  termios found;
  if (Sys().tcgetattr(fd, &found) != 0) {
    CloseKeepingErrno(fd);
    return nullptr;
  }
  const int wake_fd = AboveStandard(Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto *p = static_cast<PosixPort *>(std::calloc(1, sizeof(PosixPort)));
  if (wake_fd < 0 || p == nullptr) {
    const int reason = wake_fd < 0 ? errno : ENOMEM;
    std::free(p);
    if (wake_fd >= 0) (void)Sys().close(wake_fd);
    (void)Sys().close(fd);
    errno = reason;
    return nullptr;
  }
  p->fd = fd;
  p->wake_fd = wake_fd;
  p->found = found;
  p->line = found;
  p->opener = Sys().getpid();
  p->set_exclusive = Sys().ioctl(fd, TIOCEXCL, nullptr) == 0;
  EnableLowLatency(fd);
  return p;
}

int CommCloseDevice(Handle h) {
  if (h == nullptr) return KV_ERR_CLOSE;
  PosixPort *p = Port(h);
  // errno stays as it was unless the close itself fails, so that a cleanup
  // after a failed open leaves the open's reason in place.
  const int before = errno;
  // The line's settings and its exclusive flag belong to the process that
  // opened it; a forked child's close leaves both to the parent.
  if (p->opener == Sys().getpid()) {
    (void)Sys().tcsetattr(p->fd, TCSANOW, &p->found);
    if (p->set_exclusive) (void)Sys().ioctl(p->fd, TIOCNXCL, nullptr);
  }
  (void)Sys().close(p->wake_fd);
  const int r = Sys().close(p->fd);
  std::free(p);
  if (r == 0) errno = before;
  return r == 0 ? KV_OK : KV_ERR_CLOSE;
}

void CommDiscardDevice(Handle h) {
  const int reason = errno;
  (void)CommCloseDevice(h);
  errno = reason;
}

void CommInterrupt(Handle h) {
  PosixPort *p = Port(h);
  __atomic_store_n(&p->interrupted, true, __ATOMIC_RELEASE);
  const uint64_t one = 1;
  (void)Sys().write(p->wake_fd, &one, sizeof one);
}

int CommSetState(Handle h, const char *mode) {
  PosixPort *p = Port(h);
  termios t;
  if (Sys().tcgetattr(p->fd, &t) != 0) return KV_ERR_COMM_STATE;
  LineSettings s = SettingsFromTermios(t);
  if (!ParseModeText(mode, s) || !ApplySettings(s, t)) return KV_ERR_COMM_STATE;
  if (Sys().tcsetattr(p->fd, TCSANOW, &t) != 0) return KV_ERR_COMM_STATE;
  p->line = t;
  p->vmin = 1;
  return KV_OK;
}

int CommSetTimeouts(Handle h, const Timeouts &t) {
  Port(h)->timeouts = t;
  return KV_OK;
}

int CommSetupQueues(Handle, uint32_t in_size, uint32_t out_size) {
  // termios has no queue sizes to set; reject only nonsense.
  return in_size == 0 || out_size == 0 ? KV_ERR_COMM_QUEUES : KV_OK;
}

int CommWrite(Handle h, const uint8_t *bytes, uint32_t count) {
  PosixPort *p = Port(h);
  if (Interrupted(p)) return KV_ERR_WRITE;
  const uint64_t deadline = DeadlineAfter(NowMs(), uint64_t{p->timeouts.write_multiplier} * count +
                                                       p->timeouts.write_constant);
  const bool timed = p->timeouts.write_multiplier != 0 || p->timeouts.write_constant != 0;
  uint32_t done = 0;
  while (done < count) {
    const ssize_t r = Sys().write(p->fd, bytes + done, count - done);
    if (r > 0) {
      done += static_cast<uint32_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return done == 0 ? KV_ERR_WRITE : KV_ERR_WRITE_SHORT;
    const int ev = PollUntil(p, POLLOUT, timed ? deadline : kNoDeadline);
    if (ev <= 0 || (ev & (POLLERR | POLLHUP | POLLNVAL))) break;
  }
  return done == count ? KV_OK : KV_ERR_WRITE_SHORT;
}

int CommRead(Handle h, uint8_t *buffer, uint32_t count) {
  PosixPort *p = Port(h);
  if (Interrupted(p)) return KV_ERR_READ;
  const Timeouts &t = p->timeouts;
  // Both total fields zero: no total time-out, as with Windows COMMTIMEOUTS.
  uint64_t total_deadline = kNoDeadline;
  if (t.read_multiplier != 0 || t.read_constant != 0)
    total_deadline = DeadlineAfter(NowMs(), uint64_t{t.read_multiplier} * count + t.read_constant);
  uint64_t last_byte = 0;
  uint32_t got = 0;
  while (got < count) {
    const ssize_t r = Sys().read(p->fd, buffer + got, count - got);
    if (r > 0) {
      got += static_cast<uint32_t>(r);
      last_byte = NowMs();
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0 || errno != EAGAIN) { // 0 or EIO: the line hung up
      if (got == 0) return KV_ERR_READ;
      break;
    }
    uint64_t deadline = total_deadline;
    // The interval time-out runs from the last byte received: more than
    // read_interval ms of silence ends the read.
    if (got > 0 && t.read_interval != 0 && last_byte + t.read_interval + 1 < deadline)
      deadline = last_byte + t.read_interval + 1;
    if (!SetVmin(p, 1)) return got == 0 ? KV_ERR_READ : KV_ERR_READ_SHORT;
    const int ev = PollUntil(p, POLLIN, deadline);
    if (ev == 0) break;
    if (ev < 0 || (ev & POLLNVAL)) return got == 0 ? KV_ERR_READ : KV_ERR_READ_SHORT;
  }
  return got == count ? KV_OK : KV_ERR_READ_SHORT;
}

int CommInQueueCount(Handle h) {
  const PosixPort *p = Port(h);
  int n = 0;
  if (Interrupted(p) || Sys().ioctl(p->fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int CommPurgeRx(Handle h) {
  const PosixPort *p = Port(h);
  if (!Interrupted(p)) (void)Sys().tcflush(p->fd, TCIFLUSH);
  return KV_OK;
}

int CommPurgeTx(Handle h) {
  const PosixPort *p = Port(h);
  if (!Interrupted(p)) (void)Sys().tcflush(p->fd, TCOFLUSH);
  return KV_OK;
}

int CommPurge(Handle h) {
  const PosixPort *p = Port(h);
  if (!Interrupted(p)) (void)Sys().tcflush(p->fd, TCIOFLUSH);
  return KV_OK;
}

int CommWaitInQueue(Handle h, int count, uint32_t timeout_ms) {
  PosixPort *p = Port(h);
  if (Interrupted(p)) return -1;
  if (count < 1) count = 1;
  // poll(2) reports readable once VMIN bytes wait, and VMIN must never
  // stand above the count, or the bytes would not wake us. A line that
  // delivers whole frames (a pseudo-terminal, most adapters) keeps VMIN low
  // and needs no change between waits; once a wake has found fewer bytes
  // than awaited, VMIN is set to each wait's count so that the kernel
  // gathers the pieces without waking us.
  const int vmin = p->paced ? count : (p->vmin < count ? p->vmin : count);
  if (!SetVmin(p, vmin)) return -1;
  p->awaited = count;
  const int ev = PollUntil(p, POLLIN, DeadlineAfter(NowMs(), timeout_ms));
  if (ev == 0) return 0;
  if (ev < 0) return -1;
  if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
    // Bytes that came before a hang-up still count.
    const int queued = CommInQueueCount(h);
    return queued >= count ? 1 : -1;
  }
  return 1;
}

int CommReadWaiting(Handle h, uint8_t *buffer, uint32_t max) {
  PosixPort *p = Port(h);
  if (Interrupted(p)) return -1;
  for (;;) {
    const ssize_t r = Sys().read(p->fd, buffer, max);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return -1;
    if (r == 0 && max > 0) return -1; // the line hung up
    const int got = r < 0 ? 0 : static_cast<int>(r);
    if (got < p->awaited && static_cast<uint32_t>(got) < max) p->paced = true;
    p->awaited = 0;
    return got;
  }
}

uint32_t CommTickCount() { return TickFromMs(NowMs()); }

} // namespace kavro::port
