/*
 * Plays the unit's side of the line from a script, without a device. An open takes the pending
 * script; each write records the host's bytes and releases one chunk into the receive queue, which
 * the reads drain in order. Nothing else fills that queue, so a wait can answer from its size
 * alone. The pending script is shared by all opens and has no lock.
 */
#include <cerrno>
#include <deque>
#include <new>
#include <utility>

#include "Kavro_DLL.h"
#include "port/memory_port.h"
#include "port/mode_text.h"
#include "port/system_calls.h"
#include "port/timing.h"

namespace kavro::port {

namespace {

struct MemoryPort {
  std::vector<std::vector<uint8_t>> chunks;
  size_t next_chunk = 0;
  std::deque<uint8_t> rx;
  std::vector<uint8_t> written;
  // The base for fields a mode text omits: "19200" alone gives 19200,n,8,1.
  LineSettings line{9600, 'n', 8, StopBits::One};
};

std::vector<std::vector<uint8_t>> g_next_script;

MemoryPort *Port(Handle h) { return static_cast<MemoryPort *>(h); }

} // namespace

namespace memory {
void ScriptNextOpen(std::vector<std::vector<uint8_t>> chunks) { g_next_script = std::move(chunks); }
const std::vector<uint8_t> &Written(Handle handle) {
  static const std::vector<uint8_t> nothing;
  MemoryPort *p = Port(CommAcquire(handle));
  if (p == nullptr) return nothing;
  CommRelease(handle);
  // The reference is to the live record, so later writes show through it.
  return p->written; // lives until the handle is closed
}
} // namespace memory

Handle CommOpenDevice(const char *name) {
  if (name == nullptr) return nullptr;
  auto *p = new (std::nothrow) MemoryPort;
  if (p) p->chunks = std::move(g_next_script);
  // One open uses up the script, even if the allocation failed; the next open without a new one
  // gets a silent unit.
  g_next_script.clear();
  return p;
}

int CommCloseDevice(Handle h) {
  delete Port(h);
  return KV_OK;
}

void CommDiscardDevice(Handle h) {
  const int reason = errno;
  (void)CommCloseDevice(h);
  errno = reason;
}

void CommInterrupt(Handle) {} // its waits never block

int CommSetState(Handle h, const char *mode) {
  return ParseModeText(mode, Port(h)->line) ? KV_OK : KV_ERR_COMM_STATE;
}

int CommSetTimeouts(Handle, const Timeouts &) { return KV_OK; }

int CommSetupQueues(Handle, uint32_t in_size, uint32_t out_size) {
  return in_size && out_size ? KV_OK : KV_ERR_COMM_QUEUES;
}

int CommWrite(Handle h, const uint8_t *bytes, uint32_t count) {
  MemoryPort *p = Port(h);
  p->written.insert(p->written.end(), bytes, bytes + count);
  // One chunk per call, whatever the count: with two chunks, the third write is recorded but
  // brings no reply.
  if (p->next_chunk < p->chunks.size()) {
    const std::vector<uint8_t> &c = p->chunks[p->next_chunk++];
    p->rx.insert(p->rx.end(), c.begin(), c.end());
  }
  return KV_OK;
}

int CommRead(Handle h, uint8_t *buffer, uint32_t count) {
  MemoryPort *p = Port(h);
  uint32_t got = 0;
  while (got < count && !p->rx.empty()) {
    buffer[got++] = p->rx.front();
    p->rx.pop_front();
  }
  // Bytes taken before a shortfall stay consumed: with 3 queued and 5 wanted, buffer holds 3 and
  // the queue is empty.
  return got == count ? KV_OK : KV_ERR_READ_SHORT;
}

int CommReadWaiting(Handle h, uint8_t *buffer, uint32_t max) {
  MemoryPort *p = Port(h);
  uint32_t got = 0;
  while (got < max && !p->rx.empty()) {
    buffer[got++] = p->rx.front();
    p->rx.pop_front();
  }
  return static_cast<int>(got);
}

int CommInQueueCount(Handle h) { return static_cast<int>(Port(h)->rx.size()); }

int CommPurgeRx(Handle h) {
  // Drops only chunks already released; those still in the script arrive with later writes.
  Port(h)->rx.clear();
  return KV_OK;
}

int CommPurgeTx(Handle) { return KV_OK; }

int CommPurge(Handle h) { return CommPurgeRx(h); }

// Never returns the 0 of a time-out, and a count of 0 or less succeeds on an empty queue.
int CommWaitInQueue(Handle h, int count, uint32_t) {
  // Bytes arrive only after a write, never during a wait: a wait the queue
  // cannot satisfy ends at once, as on a line that has gone silent for good.
  return static_cast<int>(Port(h)->rx.size()) >= count ? 1 : -1;
}

uint32_t CommTickCount() {
  timespec ts{};
  Sys().clock_gettime(CLOCK_MONOTONIC, &ts);
  return TickFromMs(MsFromClock(ts.tv_sec, ts.tv_nsec));
}

} // namespace kavro::port
