// A session through a running kavrod: each catalogued command is the
// service's Kavro.<Command> message on the unit's WebSocket, and its
// completion becomes the outcome a port session gives, so that the same
// report is printed. The service keeps its hold on the port meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session.h"

namespace kavro::tool {

// A unit's status as the service tells it.
struct ServiceStatus {
  std::string device;         // "online", "offline", "noDevice", ...
  std::string reason, detail; // why it is not online
  std::vector<uint8_t> state; // the state bytes the service last read
};

class ServiceSession : public Session {
public:
  // Reads the URL and the token, finds the unit (asking the service's
  // publisher when the URL names none) and connects to it. UsageError for
  // a URL or unit that cannot be meant, OpenError when the service cannot
  // be reached or refuses the connection.
  explicit ServiceSession(const Settings &s);
  ~ServiceSession() override;
  ServiceSession(const ServiceSession &) = delete;
  ServiceSession &operator=(const ServiceSession &) = delete;
  // LineError when the service gives no result (the unit's port is not
  // open, the connection closed, no completion in time).
  Outcome Run(const commands::CommandRecord &cmd, const commands::CommandArgs &args,
              bool indicator) override;
  // The service's own simulated unit.
  bool simulated() const override;
  // The unit's URL.
  const std::string &path() const override;
  // The connection closed, or the service has lost the unit's port.
  bool LineGone() const override;
  // Connects again; true once the service has the unit's port open.
  bool Reopen() override;
  // The unit's status now (Common.Status), and then each change the
  // service tells every client (Common.StatusChangedEvent), waiting for
  // it. LineError (lost) when the connection closes.
  ServiceStatus Status();
  ServiceStatus NextStatus();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kavro::tool
