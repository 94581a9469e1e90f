#include "ports.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>

#include "platform.h"

namespace kavro::tool {

namespace {

nlohmann::ordered_json ToJson(const SerialDevice &d) {
  nlohmann::ordered_json j = {
      {"path", d.path},
      {"device", d.device},
      {"byId", d.by_id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(d.by_id)},
      {"driver", d.driver}};
  if (d.vendor_id.empty()) {
    j["usb"] = nullptr;
  } else {
    j["usb"] = {{"vendorId", d.vendor_id},
                {"productId", d.product_id},
                {"manufacturer", d.manufacturer},
                {"product", d.product},
                {"serial", d.serial}};
  }
  if (!d.friendly_name.empty()) j["friendlyName"] = d.friendly_name;
  j["hardware"] = d.hardware;
  j["canOpen"] = d.can_open;
  j["accessHint"] = d.access_hint;
  j["busy"] = d.busy;
  return j;
}

void PrintText(const SerialDevice &d) {
  std::cout << d.path;
  if (d.device != d.path) std::cout << " -> " << d.device;
  std::cout << "  " << (d.driver.empty() ? "(no driver)" : d.driver);
  if (!d.vendor_id.empty()) {
    std::cout << "  usb " << d.vendor_id << ":" << d.product_id;
    for (const std::string *s : {&d.manufacturer, &d.product})
      if (!s->empty()) std::cout << " " << *s;
    if (!d.serial.empty()) std::cout << " serial " << d.serial;
  }
  std::cout << "\n";
  if (!d.friendly_name.empty()) std::cout << "    " << d.friendly_name << "\n";
  if (!d.by_id.empty()) std::cout << "    " << d.by_id << "\n";
  if (!d.hardware)
    std::cout << "    "
              << (d.access_hint.empty() ? "no hardware behind this UART slot" : d.access_hint)
              << "\n";
  else if (d.busy)
    std::cout << "    busy: another program holds it\n";
  else if (d.can_open)
    std::cout << "    free, this user can open it\n";
  else
    std::cout << "    cannot open: " << d.access_hint << "\n";
}

} // namespace

void AddPortsSubcommand(std::vector<Subcommand> &table) {
  static bool all = false;
  static std::vector<std::string> paths;
  Subcommand sc;
  sc.name = "ports";
  sc.help = "list the serial devices present: node, by-id link, driver, USB ids and names, "
            "permission, busy; or describe the PATHs given";
  sc.add_options = [](CLI::App &sub) {
    sub.add_flag("--all", all, kAllPortsHelp);
    sub.add_option("PATH", paths, "describe these devices or links instead");
  };
  sc.run = [](const Settings &s, const std::vector<std::string> &) {
    std::vector<SerialDevice> devices;
    if (paths.empty())
      devices = ListSerialDevices(all);
    else
      for (const std::string &p : paths)
        devices.push_back(DescribeSerialDevice(p));
    if (s.json) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SerialDevice &d : devices)
        list.push_back(ToJson(d));
      std::cout << list.dump(2) << "\n";
      return kExitOk;
    }
    if (devices.empty()) std::cout << "no serial devices found (--all shows every tty line)\n";
    for (const SerialDevice &d : devices)
      PrintText(d);
    return kExitOk;
  };
  table.push_back(sc);
}

} // namespace kavro::tool
