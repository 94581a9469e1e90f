#pragma once

#include <string>
#include <vector>

namespace kavro::tool {

struct SerialDevice {
  std::string path;
  std::string detail; // link target or driver note
};

// Serial devices present: /dev/serial/by-id links, USB and ACM devices, and
// the /dev/ttyS* ports that have a UART behind them.
std::vector<SerialDevice> ListSerialDevices();

// A sentence explaining why `path` cannot be opened, from the system.
std::string ExplainOpenFailure(const std::string &path);

} // namespace kavro::tool
