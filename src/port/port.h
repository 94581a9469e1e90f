// Serial port operations. One implementation per platform (port_posix.cpp,
// port_win32.cpp); everything platform-specific stays behind this header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kavro::port {

using Handle = void *;

// Line and driver settings used by the open operations.
constexpr uint32_t kInQueueSize = 2048;
constexpr uint32_t kOutQueueSize = 1024;

struct Timeouts {
  uint32_t read_interval;
  uint32_t read_multiplier;
  uint32_t read_constant;
  uint32_t write_multiplier;
  uint32_t write_constant;
};
constexpr Timeouts kOpenTimeouts{200, 200, 200, 40, 200};
constexpr Timeouts kOpenWithBaudTimeouts{2000, 400, 400, 40, 400};

// Opens the named port for exclusive reading and writing, without
// configuring it. Returns nullptr on failure.
Handle CommOpenDevice(const char *name);
// Closes the port and frees what CommOpenDevice allocated: KV_OK, or
// KV_ERR_CLOSE.
int CommCloseDevice(Handle h);
// Closes the port of an open that failed after CommOpenDevice, as
// CommCloseDevice, leaving the system's reason for the failure (errno, or
// the last error on Windows) as the failed step set it.
void CommDiscardDevice(Handle h);
// Makes every wait on the port end at once, and every later transfer and
// count on it fail, so that a close need not wait out a command. Called
// from another thread than the one in the command.
void CommInterrupt(Handle h);

// The handles the host holds. Where the system does not check handles
// itself (POSIX, the memory port), the library keeps a table of its open
// ports: a handle is a number that was never handed out before, so a closed,
// forged or stale handle finds nothing.
//
// The port of a configured open, entered in the table: returns its handle.
Handle CommRegister(Handle port);
// Takes the port behind a handle for one command: nullptr when the handle is
// not open (never was, or closed, or being closed). Commands on one handle
// from several threads run one after the other. Every non-null result is
// given back with CommRelease(handle) on the same thread.
Handle CommAcquire(Handle handle);
void CommRelease(Handle handle);
// Closes an open handle: KV_OK, or KV_ERR_CLOSE for one that is not open or
// whose close fails. A command still running on it is interrupted (it ends
// with KV_ERR_PROTOCOL) and the close returns once it has ended.
int CommCloseHandle(Handle handle);

// Applies a "baud,parity,data,stop" mode text over the current settings:
// KV_OK, or KV_ERR_COMM_STATE.
int CommSetState(Handle h, const char *mode);
// KV_OK, or KV_ERR_COMM_TIMEOUTS.
int CommSetTimeouts(Handle h, const Timeouts &t);
// KV_OK, or KV_ERR_COMM_QUEUES.
int CommSetupQueues(Handle h, uint32_t in_size, uint32_t out_size);
// KV_OK, KV_ERR_WRITE when the write fails, KV_ERR_WRITE_SHORT when fewer
// bytes went out.
int CommWrite(Handle h, const uint8_t *bytes, uint32_t count);
// KV_OK, KV_ERR_READ when the read fails, KV_ERR_READ_SHORT when fewer
// bytes arrived in time.
int CommRead(Handle h, uint8_t *buffer, uint32_t count);
// Bytes waiting in the input queue, or -1 when the line is gone.
int CommInQueueCount(Handle h);
// Discard pending input / output. Always KV_OK.
int CommPurgeRx(Handle h);
int CommPurgeTx(Handle h);
// Both, as CommPurgeTx then CommPurgeRx: pending output and pending input
// discarded, in one system call.
// Always KV_OK.
int CommPurge(Handle h);

// Blocks until input waits or timeout_ms pass, without spinning. Returns 1
// when bytes wait, 0 on time-out, -1 when the line is gone (peer hung up,
// device removed). On a line that delivers its bytes in pieces the wake
// comes once `count` bytes wait; on one that delivers whole frames it may
// come at the first byte, which is then all of them. The caller reads what
// waits (CommReadWaiting) and waits again for the rest.
int CommWaitInQueue(Handle h, int count, uint32_t timeout_ms);
// One read of what waits, at most max bytes, without waiting: the number
// of bytes read (0 when nothing waits), or -1 when the read fails or the
// line is gone.
int CommReadWaiting(Handle h, uint8_t *buffer, uint32_t max);

// Milliseconds from a monotonic source, as a wrapping 32-bit value.
uint32_t CommTickCount();

} // namespace kavro::port
