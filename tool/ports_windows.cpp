// The COM ports of a Windows machine: the Ports device class through
// SetupAPI (friendly name, manufacturer, driver service, the instance id
// with a USB adapter's ids), then the registry's SERIALCOMM map and the
// DOS device names for ports SetupAPI does not report (Wine has no Ports
// class; it maps COM names to devices).
#include "ports.h"

#include <windows.h>
// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "usb_id.h"
#include "windows_text.h"

namespace kavro::tool {

namespace {

// A registry or property string: bounded, without its terminating nulls.
std::wstring Bounded(const wchar_t *data, DWORD bytes) {
  std::wstring s(data, bytes / sizeof(wchar_t));
  const size_t end = s.find(L'\0');
  if (end != std::wstring::npos) s.resize(end);
  return s;
}

std::string Upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// "COM12" for COMn names (any case, with or without \\.\); empty otherwise.
std::string ComName(const std::string &text) {
  std::string name = text.compare(0, 4, "\\\\.\\") == 0 ? text.substr(4) : text;
  name = Upper(name);
  if (name.size() < 4 || name.size() > 6 || name.compare(0, 3, "COM") != 0) return std::string();
  for (size_t i = 3; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return std::string();
  if (name[3] == '0') return std::string();
  return name;
}

int ComNumber(const std::string &name) { return std::atoi(name.c_str() + 3); }

std::string Property(HDEVINFO set, SP_DEVINFO_DATA &info, DWORD property) {
  wchar_t buf[512];
  DWORD type = 0, size = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE *>(buf),
                                         sizeof buf, &size) ||
      type != REG_SZ)
    return std::string();
  return windows_text::Utf8(Bounded(buf, size));
}

std::string RegistryString(HKEY key, const wchar_t *value) {
  wchar_t buf[256];
  DWORD type = 0, size = sizeof buf;
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(buf), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::string();
  return windows_text::Utf8(Bounded(buf, size));
}

// Whether this user may open the port now; nothing is sent. Windows gives
// a port to one program at a time: a held port says "access denied".
void ReadAccess(SerialDevice &d) {
  const std::wstring device(d.device.begin(), d.device.end()); // ASCII: \\.\COMn
  const HANDLE h = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    d.can_open = true;
    return;
  }
  const DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    d.busy = true;
    d.access_hint = "another program holds it";
  } else if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    d.access_hint = "no such port now";
  } else {
    d.access_hint = "system error " + std::to_string(err);
  }
}

SerialDevice Named(const std::string &name) {
  SerialDevice d;
  d.path = name;
  d.device = "\\\\.\\" + name;
  return d;
}

// The ports of the Ports class (present ones, or also the remembered ports
// of adapters not plugged in), by COM name.
void FromSetupApi(bool all, std::map<int, SerialDevice> &ports) {
  const HDEVINFO set =
      SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, all ? 0 : DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info;
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    const HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::string name = ComName(RegistryString(key, L"PortName"));
    RegCloseKey(key);
    if (name.empty()) continue; // a printer port (LPT1) is of this class too
    SerialDevice d = Named(name);
    d.friendly_name = Property(set, info, SPDRP_FRIENDLYNAME);
    d.driver = Property(set, info, SPDRP_SERVICE);
    wchar_t id[512];
    DWORD size = 0;
    if (SetupDiGetDeviceInstanceIdW(set, &info, id, sizeof id / sizeof id[0], &size)) {
      if (const std::optional<UsbIds> usb = ParseUsbInstanceId(windows_text::Utf8(id))) {
        d.vendor_id = usb->vendor_id;
        d.product_id = usb->product_id;
        d.serial = usb->serial;
        d.manufacturer = Property(set, info, SPDRP_MFG);
        d.product = Property(set, info, SPDRP_DEVICEDESC);
      }
    }
    if (all) {
      // A remembered port of an absent adapter has no device behind it.
      wchar_t target[256];
      d.hardware = QueryDosDeviceW(std::wstring(name.begin(), name.end()).c_str(), target,
                                   sizeof target / sizeof target[0]) != 0;
      if (!d.hardware) d.access_hint = "not plugged in";
    }
    ports.emplace(ComNumber(name), d);
  }
  SetupDiDestroyDeviceInfoList(set);
}

// The system's map of serial devices to COM names, for ports no device of
// the Ports class reports.
void FromSerialComm(std::map<int, SerialDevice> &ports) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  for (DWORD i = 0;; ++i) {
    wchar_t value[256], data[64];
    DWORD value_size = sizeof value / sizeof value[0], data_size = sizeof data, type = 0;
    const LONG r = RegEnumValueW(key, i, value, &value_size, nullptr, &type,
                                 reinterpret_cast<BYTE *>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    const std::string name = ComName(windows_text::Utf8(Bounded(data, data_size)));
    if (!name.empty()) ports.emplace(ComNumber(name), Named(name));
  }
  RegCloseKey(key);
}

// Every COM name the system resolves now, for ports neither lists (a
// port a driver makes without the map, a name Wine maps to a device).
void FromDosDevices(std::map<int, SerialDevice> &ports) {
  std::vector<wchar_t> names(1 << 16);
  DWORD n = 0;
  while ((n = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()))) == 0 &&
         GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 22))
    names.resize(names.size() * 2);
  for (size_t at = 0; at < n && names[at] != L'\0';) {
    const std::wstring one(&names[at]);
    at += one.size() + 1;
    const std::string name = ComName(windows_text::Utf8(one));
    if (!name.empty()) ports.emplace(ComNumber(name), Named(name));
  }
}

} // namespace

std::vector<SerialDevice> ListSerialDevices(bool all) {
  std::map<int, SerialDevice> ports; // in COM number order
  FromSetupApi(all, ports);
  FromSerialComm(ports);
  FromDosDevices(ports);
  std::vector<SerialDevice> out;
  for (auto &entry : ports) {
    if (entry.second.hardware) ReadAccess(entry.second);
    out.push_back(entry.second);
  }
  return out;
}

std::string StablePortPath(const std::string &path) { return path; }

SerialDevice DescribeSerialDevice(const std::string &path) {
  const std::string name = ComName(path);
  if (name.empty()) {
    // Only a COM name is ever opened: a file the user names is left alone.
    SerialDevice d;
    d.path = d.device = path;
    d.access_hint = "not a serial port name (COMn or \\\\.\\COMn)";
    return d;
  }
  for (SerialDevice &d : ListSerialDevices(false))
    if (d.path == name) {
      d.path = path;
      return d;
    }
  SerialDevice d = Named(name);
  d.path = path;
  ReadAccess(d);
  return d;
}

} // namespace kavro::tool
