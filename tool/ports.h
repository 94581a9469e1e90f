// The serial devices present (Linux: from sysfs; Windows: SetupAPI and the
// registry's SERIALCOMM map), for `kavro ports` and for
// `kavro scan` without --port.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "subcommands.h"

namespace kavro::tool {

// A process that has the device open.
struct PortHolder {
  int pid = 0;
  std::string program; // its command name
};

// A UUCP lock file for the device (LCK..ttyUSB0).
struct PortLock {
  std::string path;
  int pid = 0;        // 0: the file names no process
  bool stale = false; // the process it names is gone
};

struct SerialDevice {
  std::string path;   // as listed or given: /dev/ttyUSB0, a link; COM3
  std::string device; // the device node the path leads to; \\.\COM3
  std::string by_id;  // its /dev/serial/by-id link, if any
  std::string driver; // ftdi_sio, serial, pty
  // USB adapters only.
  std::string vendor_id, product_id, manufacturer, product, serial;
  bool hardware = true; // false: an on-board UART slot with nothing behind it;
                        // Windows: a remembered port of an absent adapter
  bool can_open = false;
  std::string access_hint;   // why not, and what to do
  bool busy = false;         // another program holds it
  std::string friendly_name; // Windows: the name Device Manager shows
  std::vector<PortHolder> holders;
  // false: some processes could not be looked into; none: not looked for
  // (Windows, where a port has one holder and opening it tells).
  std::optional<bool> holders_complete;
  std::vector<PortLock> locks;
  int latency_timer_ms = -1;      // a USB serial adapter's, if it has one
  std::string latency_timer_path; // the sysfs file that holds it
};

// What to do about a USB adapter's latency timer above 1 ms; empty at 1 ms
// or below, or when there is none.
std::string LatencyAdvice(const SerialDevice &d);

// USB and ACM adapters and on-board UARTs; with `all`, also the UART slots
// without hardware and the pseudo-terminals.
std::vector<SerialDevice> ListSerialDevices(bool all);
// What is known of one path (a device node or a link to one).
SerialDevice DescribeSerialDevice(const std::string &path);

// The path a configuration should name for a port: its by-id link when it
// has one (the same whichever socket the adapter is plugged into), else
// the device node (Windows: the path as given).
std::string StablePortPath(const std::string &path);

// A unit as kavrod takes it, for `ports` and `scan` to print ready-made.
struct UnitLine {
  std::string name; // CardReader1, CardReader2, ... in the order listed
  std::string port; // a stable path
  uint32_t rate;
  unsigned address;
};
// As an entry of the configuration's "units".
nlohmann::ordered_json ConfigJson(const UnitLine &u);
// The entry and kavrod's --unit option, indented under a port's line.
void PrintUnitLine(const UnitLine &u);

// Adds `ports` to the subcommand table.
void AddPortsSubcommand(std::vector<Subcommand> &table);

} // namespace kavro::tool
