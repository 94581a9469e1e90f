// Serial port operations over the Windows communication calls. The handle is
// the system's own port handle, passed through unchanged.
#include "port/port.h"

#include <windows.h>

#include <cstring>

#include "Kavro_DLL.h"

namespace kavro::port {

namespace {

HANDLE Win(Handle h) { return static_cast<HANDLE>(h); }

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

} // namespace

Handle CommOpenDevice(const char *name) {
  if (name == nullptr) return nullptr;
  char device[MAX_PATH];
  DeviceName(name, device, sizeof device);
  if (device[0] == '\0') return nullptr;
  HANDLE h =
      CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

int CommCloseDevice(Handle h) { return CloseHandle(Win(h)) ? KV_OK : KV_ERR_CLOSE; }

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
  return SetCommTimeouts(Win(h), &ct) ? KV_OK : KV_ERR_COMM_TIMEOUTS;
}

int CommSetupQueues(Handle h, uint32_t in_size, uint32_t out_size) {
  return SetupComm(Win(h), in_size, out_size) ? KV_OK : KV_ERR_COMM_QUEUES;
}

int CommWrite(Handle h, const uint8_t *bytes, uint32_t count) {
  DWORD written = 0;
  if (!WriteFile(Win(h), bytes, count, &written, nullptr)) return KV_ERR_WRITE;
  return written == count ? KV_OK : KV_ERR_WRITE_SHORT;
}

int CommRead(Handle h, uint8_t *buffer, uint32_t count) {
  DWORD got = 0;
  if (!ReadFile(Win(h), buffer, count, &got, nullptr)) return KV_ERR_READ;
  return got == count ? KV_OK : KV_ERR_READ_SHORT;
}

int CommReadWaiting(Handle h, uint8_t *buffer, uint32_t max) {
  const int queued = CommInQueueCount(h);
  if (queued < 0) return -1;
  const DWORD want = static_cast<DWORD>(queued) < max ? static_cast<DWORD>(queued) : max;
  if (want == 0) return 0;
  DWORD got = 0;
  if (!ReadFile(Win(h), buffer, want, &got, nullptr)) return -1;
  return static_cast<int>(got);
}

int CommInQueueCount(Handle h) {
  DWORD errors = 0;
  COMSTAT status;
  std::memset(&status, 0, sizeof status);
  if (!ClearCommError(Win(h), &errors, &status)) return -1;
  return static_cast<int>(status.cbInQue);
}

int CommPurgeRx(Handle h) {
  (void)PurgeComm(Win(h), PURGE_RXABORT | PURGE_RXCLEAR);
  return KV_OK;
}

int CommPurgeTx(Handle h) {
  (void)PurgeComm(Win(h), PURGE_TXABORT | PURGE_TXCLEAR);
  return KV_OK;
}

int CommPurge(Handle h) {
  CommPurgeTx(h);
  return CommPurgeRx(h);
}

int CommWaitInQueue(Handle h, int count, uint32_t timeout_ms) {
  // The count is polled with a one-millisecond sleep between looks, which
  // keeps the core free and answers within about a millisecond.
  const DWORD start = GetTickCount();
  for (;;) {
    const int queued = CommInQueueCount(h);
    if (queued < 0) return -1;
    if (queued >= count) return 1;
    if (GetTickCount() - start > timeout_ms) return 0;
    Sleep(1);
  }
}

uint32_t CommTickCount() { return GetTickCount(); }

} // namespace kavro::port
