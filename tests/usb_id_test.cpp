// The USB ids read from Windows device instance and hardware ids, for
// `kavro ports` on Windows: real ids of common adapters and boards.
#include <gtest/gtest.h>

#include "usb_id.h"

using kavro::tool::ParseUsbInstanceId;
using kavro::tool::UsbIds;

namespace {

struct Case {
  const char *id;
  bool usb;
  const char *vendor, *product, *serial;
};

const Case kCases[] = {
    // FTDI FT232R with its serial number.
    {"USB\\VID_0403&PID_6001\\A1B2C3", true, "0403", "6001", "A1B2C3"},
    // The same written in lower case; the serial keeps its own case.
    {"usb\\vid_0403&pid_6001\\a1b2c3", true, "0403", "6001", "a1b2c3"},
    // CH340: no serial number, the system makes up the last part.
    {"USB\\VID_1A86&PID_7523\\5&2F1A3C&0&2", true, "1a86", "7523", ""},
    // Prolific PL2303, also without a serial number.
    {"USB\\VID_067B&PID_2303\\6&1A2B3C4D&0&1", true, "067b", "2303", ""},
    // One interface of a composite device: the last part names the interface.
    {"USB\\VID_2341&PID_0043&MI_00\\7&1B2C3D4E&0&0000", true, "2341", "0043", ""},
    // A hardware id: no instance part at all.
    {"USB\\VID_0403&PID_6001&REV_0600", true, "0403", "6001", ""},
    // Not USB.
    {"ACPI\\PNP0501\\1", false, "", "", ""},
    {"FTDIBUS\\VID_0403+PID_6001+A1B2C3A\\0000", false, "", "", ""},
    // Malformed: short, long or non-hex ids, missing parts, empty text.
    {"USB\\VID_403&PID_6001\\X", false, "", "", ""},
    {"USB\\VID_04031&PID_6001\\X", false, "", "", ""},
    {"USB\\VID_04G3&PID_6001\\X", false, "", "", ""},
    {"USB\\VID_0403\\X", false, "", "", ""},
    {"USB\\PID_6001&VID_0403\\X", false, "", "", ""},
    {"USB\\VID_0403&PID_6001&MI_00&REV_0100&X_1\\Y", false, "", "", ""},
    {"USB", false, "", "", ""},
    {"", false, "", "", ""},
};

TEST(UsbInstanceId, ReadsVendorProductAndOnlyARealSerial) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.id);
    const std::optional<UsbIds> ids = ParseUsbInstanceId(c.id);
    ASSERT_EQ(ids.has_value(), c.usb);
    if (!ids) continue;
    EXPECT_EQ(ids->vendor_id, c.vendor);
    EXPECT_EQ(ids->product_id, c.product);
    EXPECT_EQ(ids->serial, c.serial);
  }
}

} // namespace
