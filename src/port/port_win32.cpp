// Serial port operations over the Windows communication calls. The handle is
// the system's own port handle, passed through unchanged.
//
// Waiting for bytes. A Sleep(1) between looks at the input count sleeps
// until the next system tick, 15.6 ms at the default timer resolution, and
// raising the resolution would change it for the whole system. So a wait
// blocks in the driver instead: ReadFile with ReadIntervalTimeout and
// ReadTotalTimeoutMultiplier MAXDWORD and ReadTotalTimeoutConstant T returns
// at once with whatever has arrived, or as soon as the first byte does, or
// with nothing after T ms. The wait keeps what it reads in a small look-ahead
// buffer of the port: the input count, the reads and the input purge take it
// into account, so the protocol sees the same bytes and counts as without it.
// The wait reads no more than it waits for, so surplus bytes stay in the
// driver's queue where the count sees them. This wakes within the driver's
// latency of the bytes, spins nothing and needs nothing but kernel32 (a
// high-resolution waitable timer would still wake up to a millisecond late
// at every look, three looks a command).
//
// The port's own time-outs (those of the open) apply to the protocol's reads
// whenever they can matter, i.e. when the read may have to wait for bytes the
// driver has not been seen to hold; they are set back lazily, so that a
// command whose bytes are all there costs no time-out changes.
//
// The per-port state lives in a fixed table keyed by the handle, claimed at
// open and freed at close. A port without an entry (more ports open at once
// than the table has entries) waits by looking at the count every
// millisecond, as does a wait for more bytes than the look-ahead holds.
#include "port/port.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "Kavro_DLL.h"

namespace kavro::port {

namespace {

HANDLE Win(Handle h) { return static_cast<HANDLE>(h); }

// The longest wait of the protocol is for a reply's body, at most the reply
// area less its header: 35 bytes.
constexpr DWORD kLookAheadSize = 64;
constexpr int kMaxPorts = 64;

struct PortState {
  std::atomic<HANDLE> handle; // null: a free entry
  COMMTIMEOUTS own;           // the port's own time-outs, for the protocol's reads
  COMMTIMEOUTS applied;       // the time-outs the port has now
  bool applied_known;
  DWORD driver_queued; // bytes the driver was last seen to hold (never more than it holds)
  DWORD ahead_len;
  BYTE ahead[kLookAheadSize];
};

// Zero-initialised: no constructor runs at load time.
PortState g_ports[kMaxPorts];

PortState *Find(Handle h) {
  if (h == nullptr) return nullptr;
  for (PortState &p : g_ports)
    if (p.handle.load(std::memory_order_acquire) == h) return &p;
  return nullptr;
}

// An entry for a newly opened port. An entry left behind by a handle closed
// elsewhere with the same value is taken over.
PortState *Claim(HANDLE h) {
  PortState *p = Find(h);
  for (int i = 0; p == nullptr && i < kMaxPorts; ++i) {
    HANDLE expected = nullptr;
    if (g_ports[i].handle.compare_exchange_strong(expected, h, std::memory_order_acq_rel))
      p = &g_ports[i];
  }
  if (p == nullptr) return nullptr;
  p->applied_known = GetCommTimeouts(h, &p->own) != 0;
  p->applied = p->own;
  p->driver_queued = 0;
  p->ahead_len = 0;
  return p;
}

bool SameTimeouts(const COMMTIMEOUTS &a, const COMMTIMEOUTS &b) {
  return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
         a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
         a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
         a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
         a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

bool Apply(PortState &p, HANDLE h, const COMMTIMEOUTS &t) {
  if (p.applied_known && SameTimeouts(p.applied, t)) return true;
  COMMTIMEOUTS copy = t;
  p.applied_known = SetCommTimeouts(h, &copy) != 0;
  p.applied = t;
  return p.applied_known;
}

// "Return at once with what is there, else with the first byte, else after
// wait_ms"; the write time-outs stay the port's own.
COMMTIMEOUTS FirstByteTimeouts(const COMMTIMEOUTS &own, DWORD wait_ms) {
  COMMTIMEOUTS t = own;
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = wait_ms;
  return t;
}

// "COM10" and above only open as "\\.\COM10"; a plain "COMn" gets that
// prefix, any other name goes to the system unchanged.
void DeviceName(const char *name, char *out, size_t capacity) {
  const bool com = (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                   (name[2] == 'M' || name[2] == 'm');
  bool digits = com && name[3] != '\0';
  for (const char *p = name + 3; com && *p; ++p)
    digits = digits && *p >= '0' && *p <= '9';
  const size_t len = std::strlen(name);
  if (digits && len >= 5 && len + 5 <= capacity) {
    std::memcpy(out, "\\\\.\\", 4);
    std::memcpy(out + 4, name, len + 1);
  } else if (len < capacity) {
    std::memcpy(out, name, len + 1);
  } else {
    out[0] = '\0';
  }
}

// The wait for ports without an entry: a look at the count every millisecond
// (a system tick at the default timer resolution).
int PollWait(Handle h, int count, uint32_t timeout_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int queued = CommInQueueCount(h);
    if (queued < 0) return -1;
    if (queued >= count) return 1;
    if (GetTickCount() - start > timeout_ms) return 0;
    Sleep(1);
  }
}

} // namespace

Handle CommOpenDevice(const char *name) {
  if (name == nullptr) return nullptr;
  char device[MAX_PATH];
  DeviceName(name, device, sizeof device);
  if (device[0] == '\0') return nullptr;
  HANDLE h =
      CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  (void)Claim(h); // without an entry the port still works, with polled waits
  return h;
}

int CommCloseDevice(Handle h) {
  if (PortState *p = Find(h)) p->handle.store(nullptr, std::memory_order_release);
  return CloseHandle(Win(h)) ? KV_OK : KV_ERR_CLOSE;
}

void CommDiscardDevice(Handle h) {
  const DWORD reason = GetLastError();
  (void)CommCloseDevice(h);
  SetLastError(reason);
}

// The system checks its own handles: a closed or unknown one makes every
// call on it fail. The port's handle is the host's handle.
void CommInterrupt(Handle) {}
Handle CommRegister(Handle port) { return port; }
Handle CommAcquire(Handle handle) { return handle; }
void CommRelease(Handle) {}
int CommCloseHandle(Handle handle) { return CommCloseDevice(handle); }

int CommSetState(Handle h, const char *mode) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(Win(h), &dcb)) return KV_ERR_COMM_STATE;
  if (!BuildCommDCBA(mode, &dcb)) return KV_ERR_COMM_STATE;
  if (!SetCommState(Win(h), &dcb)) return KV_ERR_COMM_STATE;
  return KV_OK;
}

int CommSetTimeouts(Handle h, const Timeouts &t) {
  COMMTIMEOUTS ct;
  (void)GetCommTimeouts(Win(h), &ct); // every field is overwritten below
  ct.ReadIntervalTimeout = t.read_interval;
  ct.ReadTotalTimeoutMultiplier = t.read_multiplier;
  ct.ReadTotalTimeoutConstant = t.read_constant;
  ct.WriteTotalTimeoutMultiplier = t.write_multiplier;
  ct.WriteTotalTimeoutConstant = t.write_constant;
  const bool ok = SetCommTimeouts(Win(h), &ct) != 0;
  if (PortState *p = Find(h)) {
    if (ok) p->own = ct;
    p->applied = ct;
    p->applied_known = ok;
  }
  return ok ? KV_OK : KV_ERR_COMM_TIMEOUTS;
}

int CommSetupQueues(Handle h, uint32_t in_size, uint32_t out_size) {
  return SetupComm(Win(h), in_size, out_size) ? KV_OK : KV_ERR_COMM_QUEUES;
}

int CommWrite(Handle h, const uint8_t *bytes, uint32_t count) {
  DWORD written = 0;
  if (!WriteFile(Win(h), bytes, count, &written, nullptr)) return KV_ERR_WRITE;
  return written == count ? KV_OK : KV_ERR_WRITE_SHORT;
}

namespace {
// Moves up to count bytes of the look-ahead to buffer: how many it moved.
DWORD TakeAhead(PortState *p, uint8_t *buffer, DWORD count) {
  if (p == nullptr || p->ahead_len == 0) return 0;
  const DWORD taken = count < p->ahead_len ? count : p->ahead_len;
  std::memcpy(buffer, p->ahead, taken);
  p->ahead_len -= taken;
  std::memmove(p->ahead, p->ahead + taken, p->ahead_len);
  return taken;
}
} // namespace

int CommRead(Handle h, uint8_t *buffer, uint32_t count) {
  PortState *p = Find(h);
  const DWORD taken = TakeAhead(p, buffer, count);
  const DWORD rest = count - taken;
  if (rest == 0) return KV_OK;
  // Bytes the driver holds are read at once under any time-outs; only a read
  // that may wait needs the port's own.
  if (p != nullptr && rest > p->driver_queued && !Apply(*p, Win(h), p->own)) return KV_ERR_READ;
  DWORD got = 0;
  if (!ReadFile(Win(h), buffer + taken, rest, &got, nullptr)) return KV_ERR_READ;
  if (p != nullptr) p->driver_queued -= got < p->driver_queued ? got : p->driver_queued;
  return got == rest ? KV_OK : KV_ERR_READ_SHORT;
}

int CommReadWaiting(Handle h, uint8_t *buffer, uint32_t max) {
  // The count includes what a wait moved into the look-ahead: those bytes
  // come first, then what the driver holds, which a read takes at once.
  const int queued = CommInQueueCount(h);
  if (queued < 0) return -1;
  const DWORD want = static_cast<DWORD>(queued) < max ? static_cast<DWORD>(queued) : max;
  if (want == 0) return 0;
  PortState *p = Find(h);
  const DWORD taken = TakeAhead(p, buffer, want);
  const DWORD rest = want - taken;
  if (rest == 0) return static_cast<int>(taken);
  DWORD got = 0;
  if (!ReadFile(Win(h), buffer + taken, rest, &got, nullptr)) return -1;
  if (p != nullptr) p->driver_queued -= got < p->driver_queued ? got : p->driver_queued;
  return static_cast<int>(taken + got);
}

int CommInQueueCount(Handle h) {
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!ClearCommError(Win(h), &errors, &status)) return -1;
  PortState *p = Find(h);
  if (p == nullptr) return static_cast<int>(status.cbInQue);
  p->driver_queued = status.cbInQue;
  return static_cast<int>(status.cbInQue + p->ahead_len);
}

namespace {
// Input the library had read ahead or counted is gone with the driver's.
void ForgetInput(Handle h) {
  if (PortState *p = Find(h)) {
    p->ahead_len = 0;
    p->driver_queued = 0;
  }
}
} // namespace

int CommPurgeRx(Handle h) {
  (void)PurgeComm(Win(h), PURGE_RXABORT | PURGE_RXCLEAR);
  ForgetInput(h);
  return KV_OK;
}

int CommPurgeTx(Handle h) {
  (void)PurgeComm(Win(h), PURGE_TXABORT | PURGE_TXCLEAR);
  return KV_OK;
}

int CommPurge(Handle h) {
  (void)PurgeComm(Win(h), PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
  ForgetInput(h);
  return KV_OK;
}

int CommWaitInQueue(Handle h, int count, uint32_t timeout_ms) {
  PortState *p = Find(h);
  if (p == nullptr || count > static_cast<int>(kLookAheadSize))
    return PollWait(h, count, timeout_ms);
  // What the driver already holds, up to the count, is moved into the
  // look-ahead at once; after that each read blocks until the next byte
  // comes or the time is up.
  const DWORD start = GetTickCount();
  for (;;) {
    if (static_cast<int>(p->ahead_len) >= count) return 1;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed > timeout_ms) return 0;
    // One millisecond past the time-out, so that the caller's count of the
    // tick sees it passed; the driver takes 1 to MAXDWORD - 1 here.
    const DWORD left = timeout_ms - elapsed;
    const DWORD wait_ms = left < MAXDWORD - 1 ? left + 1 : MAXDWORD - 1;
    if (!Apply(*p, Win(h), FirstByteTimeouts(p->own, wait_ms))) return -1;
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(count) - p->ahead_len;
    if (!ReadFile(Win(h), p->ahead + p->ahead_len, want, &got, nullptr)) return -1;
    p->ahead_len += got;
    p->driver_queued = 0;
  }
}

uint32_t CommTickCount() { return GetTickCount(); }

} // namespace kavro::port
