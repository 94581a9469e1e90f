// The serial devices present, for `kavro ports`.
#pragma once

#include <string>
#include <vector>

#include "subcommands.h"

namespace kavro::tool {

struct SerialDevice {
  std::string path;
  std::string detail; // link target or driver note
};

// Serial devices present: /dev/serial/by-id links, USB and ACM devices, and
// the /dev/ttyS* ports that have a UART behind them.
std::vector<SerialDevice> ListSerialDevices();

// Adds `ports` to the subcommand table.
void AddPortsSubcommand(std::vector<Subcommand> &table);

} // namespace kavro::tool
