// The exported open and close operations, over the port operations.
#include "Kavro_DLL.h"
#include "port/port.h"
#include "port/supported_rates.h"

namespace kavro::port {
namespace {

Handle OpenConfigured(const char *name, const char *mode, const Timeouts &timeouts) {
  Handle h = CommOpenDevice(name);
  if (h == nullptr) return nullptr;
  if (CommSetState(h, mode) != KV_OK || CommSetTimeouts(h, timeouts) != KV_OK ||
      CommSetupQueues(h, kInQueueSize, kOutQueueSize) != KV_OK) {
    // Configuration failed: the caller gets no handle, so nothing may stay
    // open, and the system's reason for the failed step stays.
    CommDiscardDevice(h);
    return nullptr;
  }
  CommPurge(h); // nothing from before the open is sent or read
  return h;
}

} // namespace
} // namespace kavro::port

using namespace kavro::port;

extern "C" {

HANDLE KAVRO_CALL Kavro_CommOpen(const char *port) {
  return CommRegister(OpenConfigured(port, FindSupportedRate(kDefaultBaud)->mode, kOpenTimeouts));
}

HANDLE KAVRO_CALL Kavro_CommOpenWithBaud(const char *port, uint32_t baud) {
  const SupportedRate *rate = FindSupportedRate(baud);
  if (rate == nullptr) return nullptr; // before the port is touched
  return CommRegister(OpenConfigured(port, rate->mode, kOpenWithBaudTimeouts));
}

int KAVRO_CALL Kavro_CommClose(HANDLE port) { return CommCloseHandle(port); }

} // extern "C"
