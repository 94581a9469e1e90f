// The USB facts in a Windows device instance id or hardware id, such as
// USB\VID_0403&PID_6001\A1B2C3: pure text work, so that it is tested on any
// system.
#pragma once

#include <optional>
#include <string>

namespace kavro::tool {

struct UsbIds {
  std::string vendor_id;  // four lower-case hex digits, as Linux shows them: "0403"
  std::string product_id; // "6001"
  std::string serial;     // empty when the id carries none
};

// The ids of a USB device's id; nullopt for any other bus (ACPI\PNP0501\1)
// or a malformed id. The serial is the id's last part when it is the
// device's own serial number: not a part the system made up for a device
// without one (it contains '&': 5&2F1A3C&0&2), and not for one interface of
// a composite device (&MI_00), whose last part names the interface.
std::optional<UsbIds> ParseUsbInstanceId(const std::string &id);

} // namespace kavro::tool
