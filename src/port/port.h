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
// Closes the port and frees what CommOpenDevice allocated: 0, or -105.
int CommCloseDevice(Handle h);

// Applies a "baud,parity,data,stop" mode text over the current settings: 0 or -102.
int CommSetState(Handle h, const char *mode);
// 0, or -999.
int CommSetTimeouts(Handle h, const Timeouts &t);
// 0, or -998.
int CommSetupQueues(Handle h, uint32_t in_size, uint32_t out_size);
// 0, -106 when the write fails, -107 when fewer bytes went out.
int CommWrite(Handle h, const uint8_t *bytes, uint32_t count);
// 0, -103 when the read fails, -104 when fewer bytes arrived in time.
int CommRead(Handle h, uint8_t *buffer, uint32_t count);
// Bytes waiting in the input queue, or -1 when the line is gone.
int CommInQueueCount(Handle h);
// Discard pending input / output. Always 0.
int CommPurgeRx(Handle h);
int CommPurgeTx(Handle h);

// Blocks until at least count bytes are waiting or timeout_ms pass, without
// spinning. Returns 1 when the bytes are there, 0 on time-out, -1 when the
// line is gone (peer hung up, device removed).
int CommWaitInQueue(Handle h, int count, uint32_t timeout_ms);

// Milliseconds from a monotonic source, as a wrapping 32-bit value.
uint32_t CommTickCount();

} // namespace kavro::port
