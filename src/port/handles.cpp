// The table of open ports for platforms whose system does not check the
// handles it is given (POSIX, the memory port).
//
// A handle is a tagged serial number, never a pointer: a made-up value or a
// pointer to any memory is not one, and a handle once closed is never handed
// out again while the process lives (until the serial number wraps, which
// takes 2^48 opens). Entries are found by a walk under one lock; a host
// holds a few ports, and a thousand walk in microseconds.
//
// Each entry counts the commands that use it. A close marks the entry, so
// that no new command takes it, interrupts the port, waits for the count to
// reach zero and only then closes and frees the port. Commands on one entry
// take its own lock in turn, so that two threads never interleave frames on
// one line.
#include <cstdint>
#include <cstdlib>
#include <pthread.h>

#include "Kavro_DLL.h"
#include "port/port.h"
#include "port/system_calls.h"

namespace kavro::port {

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t kHandleTag = uintptr_t{0x4B56} << 48; // above every user-space address
constexpr uintptr_t kSerialMask = (uintptr_t{1} << 48) - 1;
#else
constexpr uintptr_t kHandleTag = 0x80000000u;
constexpr uintptr_t kSerialMask = 0x7FFFFFFFu;
#endif

struct Entry {
  uintptr_t handle;
  Handle port;
  pid_t opener;        // a forked child's close must not wait for the parent's commands
  int users;           // commands that took the entry (running or waiting for `use`)
  bool closing;        // a close has begun: no new command takes it
  pthread_mutex_t use; // held by the command that runs on the port
  Entry *next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_idle = PTHREAD_COND_INITIALIZER; // some entry's users fell to zero
Entry *g_entries = nullptr;
uintptr_t g_serial = 0;

Entry *Find(uintptr_t handle) {
  for (Entry *e = g_entries; e; e = e->next)
    if (e->handle == handle) return e;
  return nullptr;
}

uintptr_t NextHandle() {
  for (;;) {
    g_serial = (g_serial + 1) & kSerialMask;
    const uintptr_t h = kHandleTag | g_serial;
    if (g_serial != 0 && !Find(h)) return h;
  }
}

uintptr_t Value(Handle h) { return reinterpret_cast<uintptr_t>(h); }

} // namespace

Handle CommRegister(Handle port) {
  if (port == nullptr) return nullptr;
  auto *e = static_cast<Entry *>(std::calloc(1, sizeof(Entry)));
  if (e == nullptr) {
    (void)CommCloseDevice(port);
    return nullptr;
  }
  e->port = port;
  e->opener = Sys().getpid();
  pthread_mutex_init(&e->use, nullptr);
  pthread_mutex_lock(&g_lock);
  e->handle = NextHandle();
  e->next = g_entries;
  g_entries = e;
  const uintptr_t handle = e->handle;
  pthread_mutex_unlock(&g_lock);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a number, never dereferenced
  return reinterpret_cast<Handle>(handle);
}

Handle CommAcquire(Handle handle) {
  pthread_mutex_lock(&g_lock);
  Entry *e = Find(Value(handle));
  if (e == nullptr || e->closing) {
    pthread_mutex_unlock(&g_lock);
    return nullptr;
  }
  ++e->users;
  pthread_mutex_unlock(&g_lock);
  pthread_mutex_lock(&e->use); // the entry stays while users > 0
  return e->port;
}

void CommRelease(Handle handle) {
  pthread_mutex_lock(&g_lock);
  Entry *e = Find(Value(handle));
  if (e != nullptr) {
    pthread_mutex_unlock(&e->use);
    if (--e->users == 0 && e->closing) pthread_cond_broadcast(&g_idle);
  }
  pthread_mutex_unlock(&g_lock);
}

int CommCloseHandle(Handle handle) {
  pthread_mutex_lock(&g_lock);
  Entry *e = Find(Value(handle));
  if (e == nullptr || e->closing) {
    pthread_mutex_unlock(&g_lock);
    return KV_ERR_CLOSE;
  }
  e->closing = true;
  // In a forked child the users are the parent's threads, which the child
  // does not have: nothing to wait for.
  if (e->users > 0 && e->opener == Sys().getpid()) {
    CommInterrupt(e->port);
    while (e->users > 0)
      pthread_cond_wait(&g_idle, &g_lock);
  }
  for (Entry **at = &g_entries; *at; at = &(*at)->next) {
    if (*at == e) {
      *at = e->next;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
  const int r = CommCloseDevice(e->port);
  pthread_mutex_destroy(&e->use);
  std::free(e);
  return r;
}

} // namespace kavro::port
