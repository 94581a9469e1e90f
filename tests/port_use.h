// An open port for tests of the port operations: the handle the host holds
// and the port record behind it, taken for the test's use.
#pragma once

#include "Kavro_DLL.h"
#include "port/port.h"

struct PortUse {
  explicit PortUse(HANDLE handle) : h(handle), p(h ? kavro::port::CommAcquire(h) : nullptr) {}
  ~PortUse() { Close(); }
  PortUse(const PortUse &) = delete;
  PortUse &operator=(const PortUse &) = delete;
  // Gives the record back and closes the handle: Kavro_CommClose's result.
  int Close() {
    if (p) kavro::port::CommRelease(h);
    p = nullptr;
    const int r = h ? Kavro_CommClose(h) : KV_OK;
    h = nullptr;
    return r;
  }
  HANDLE h;
  kavro::port::Handle p;
};
