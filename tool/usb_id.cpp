/*
 * Splits a device id at its backslashes and the middle part at each '&', and gives a result only
 * when the vendor and product fields come first, in that order. Matching uses an upper-case copy,
 * HexField lowers the digits again, and the serial is cut from the untouched id, so its case
 * survives. No state is kept between calls.
 */
#include "usb_id.h"

#include <cctype>

namespace kavro::tool {

namespace {

std::string Upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The four hex digits after key ("VID_") in the &-separated field, lower case.
std::optional<std::string> HexField(const std::string &field, const std::string &key) {
  // The exact length is required, so VID_403 and VID_04031 both fail.
  if (field.size() != key.size() + 4 || field.compare(0, key.size(), key) != 0) return std::nullopt;
  std::string digits = field.substr(key.size());
  for (char &c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

} // namespace

std::optional<UsbIds> ParseUsbInstanceId(const std::string &id) {
  const size_t first = id.find('\\');
  if (first == std::string::npos || Upper(id.substr(0, first)) != "USB") return std::nullopt;
  const size_t second = id.find('\\', first + 1);
  // Without a second backslash the length comes out huge and substr stops at the end, so
  // USB\VID_0403&PID_6001 still parses, with an empty serial.
  const std::string device = Upper(id.substr(first + 1, second - first - 1));
  // VID_xxxx&PID_xxxx, then maybe &MI_xx (an interface) or &REV_xxxx.
  std::string fields[4];
  size_t count = 0, start = 0;
  for (;;) {
    const size_t amp = device.find('&', start);
    // Tested before the store: a fifth field rejects the id instead of writing past the array.
    if (count == 4) return std::nullopt;
    fields[count++] = device.substr(start, amp - start);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (count < 2) return std::nullopt;
  const std::optional<std::string> vid = HexField(fields[0], "VID_");
  const std::optional<std::string> pid = HexField(fields[1], "PID_");
  if (!vid || !pid) return std::nullopt;
  bool interface = false;
  for (size_t i = 2; i < count; ++i)
    interface = interface || fields[i].compare(0, 3, "MI_") == 0;
  UsbIds ids{*vid, *pid, std::string()};
  if (second != std::string::npos && !interface) {
    const std::string last = id.substr(second + 1);
    if (!last.empty() && last.find_first_of("&\\") == std::string::npos) ids.serial = last;
  }
  return ids;
}

} // namespace kavro::tool
