/*
 * Describes serial devices as text or JSON and suggests a kavrod unit entry for each port that is
 * present. The subcommand's run gathers the devices, builds a parallel list with an optional unit
 * line per device, and passes both to ToJson or PrintText. The two forms share ConfigJson, so they
 * show the same unit object. The rate and address options only fill in those unit lines.
 */
#include "ports.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>

#include "platform.h"
#include "port/supported_rates.h"

namespace kavro::tool {

namespace {

// What is not known becomes null rather than an empty text or a special number: an empty by_id, a
// missing USB id, a lock's pid of 0, a negative latency timer. A null unit gives a null config.
nlohmann::ordered_json ToJson(const SerialDevice &d, const UnitLine *unit) {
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
  // The one key that is left out when empty; the others are present for every device.
  if (!d.friendly_name.empty()) j["friendlyName"] = d.friendly_name;
  j["hardware"] = d.hardware;
  j["canOpen"] = d.can_open;
  j["accessHint"] = d.access_hint;
  j["busy"] = d.busy;
  // array() makes a device without holders print [], where a default JSON value would print null.
  nlohmann::ordered_json holders = nlohmann::ordered_json::array();
  for (const PortHolder &h : d.holders)
    holders.push_back({{"pid", h.pid}, {"program", h.program}});
  j["holders"] = holders;
  // Three states: true, false, or null when the optional holds nothing.
  j["holdersComplete"] =
      d.holders_complete ? nlohmann::ordered_json(*d.holders_complete) : nlohmann::ordered_json();
  nlohmann::ordered_json locks = nlohmann::ordered_json::array();
  for (const PortLock &l : d.locks)
    locks.push_back({{"path", l.path},
                     {"pid", l.pid ? nlohmann::ordered_json(l.pid) : nlohmann::ordered_json()},
                     {"stale", l.stale}});
  j["locks"] = locks;
  j["latencyTimerMs"] = d.latency_timer_ms < 0 ? nlohmann::ordered_json()
                                               : nlohmann::ordered_json(d.latency_timer_ms);
  j["config"] = unit ? ConfigJson(*unit) : nlohmann::ordered_json();
  return j;
}

// Two holders give "a (pid 7), b (pid 9)"; an empty list gives an empty text.
std::string HolderText(const std::vector<PortHolder> &holders) {
  std::string text;
  for (const PortHolder &h : holders)
    text += (text.empty() ? "" : ", ") + h.program + " (pid " + std::to_string(h.pid) + ")";
  return text;
}

void PrintText(const SerialDevice &d, const UnitLine *unit) {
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
  // The first branch that matches gives the one status line, so the order matters: a port that
  // this user can open but that is in use shows as busy, and named holders come before the general
  // busy texts. An empty holders_complete does not equal false, so such a port goes on to the
  // plain "free" line.
  if (!d.hardware)
    std::cout << "    "
              << (d.access_hint.empty() ? "no hardware behind this UART slot" : d.access_hint)
              << "\n";
  else if (!d.holders.empty())
    std::cout << "    busy: held by " << HolderText(d.holders) << "\n";
  else if (d.busy && d.locks.empty())
    std::cout << "    busy: another program holds it\n";
  else if (d.busy)
    std::cout << "    busy: locked\n";
  else if (d.can_open && d.holders_complete == false)
    std::cout << "    this user can open it; no holder seen, but other users' programs not "
                 "visible (run as root to see them)\n";
  else if (d.can_open)
    std::cout << "    free, this user can open it\n";
  else
    std::cout << "    cannot open: " << d.access_hint << "\n";
  // Locks are listed whatever the status line said, so a stale lock file shows on a free port too.
  // A pid of 0 is tested first, as there is no process to call running or gone.
  for (const PortLock &l : d.locks) {
    std::cout << "    lock " << l.path << ": ";
    if (l.pid == 0)
      std::cout << "names no process (stale)\n";
    else
      std::cout << "pid " << l.pid << (l.stale ? ", which is gone (stale)" : ", running") << "\n";
  }
  // A negative value means there is no timer to show. 1 prints just "latency timer 1 ms", while 16
  // is followed by the advice.
  if (d.latency_timer_ms >= 0) {
    std::cout << "    latency timer " << d.latency_timer_ms << " ms";
    const std::string advice = LatencyAdvice(d);
    std::cout << (advice.empty() ? "" : ": " + advice) << "\n";
  }
  if (unit) {
    PrintUnitLine(*unit);
  }
}

} // namespace

nlohmann::ordered_json ConfigJson(const UnitLine &u) {
  return {{"name", u.name}, {"port", u.port}, {"rate", u.rate}, {"address", u.address}};
}

void PrintUnitLine(const UnitLine &u) {
  std::cout << "    kavrod unit: " << ConfigJson(u).dump() << "\n"
            << "      or kavrod --unit " << u.port << ",name=" << u.name << ",rate=" << u.rate
            << ",address=" << u.address << "\n";
}

// Empty at 1 ms or less, which includes the negative value for no timer.
std::string LatencyAdvice(const SerialDevice &d) {
  if (d.latency_timer_ms <= 1) return std::string();
  return "adds up to " + std::to_string(d.latency_timer_ms) +
         " ms to every reply; set 1 ms as root with echo 1 > " + d.latency_timer_path +
         " (until the adapter is plugged in again), or for good with the udev rule "
         "/usr/share/kavro/udev/60-kavro.rules, whose line ATTR{latency_timer}=\"1\" does it";
}

void AddPortsSubcommand(std::vector<Subcommand> &table) {
  // Static because the parse fills these in and run reads them after this function has returned;
  // it also lets both lambdas do without captures.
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
    const uint32_t rate = s.baud.empty() ? port::kDefaultBaud : ParseRate(s.baud);
    const unsigned address = ParseAddress(s.address, "the address (-a)");
    std::vector<SerialDevice> devices;
    // Given PATHs replace the listing, so --all has no effect beside them.
    if (paths.empty())
      devices = ListSerialDevices(all);
    else
      for (const std::string &p : paths)
        devices.push_back(DescribeSerialDevice(p));
    // A unit line for each port that is there, numbered as kavrod names units.
    std::vector<std::optional<UnitLine>> units;
    // Counts only the ports that get a unit line: of three devices whose second has no hardware,
    // the first is CardReader1 and the third CardReader2. A busy port counts too, since it is
    // there even if it cannot be opened now.
    size_t n = 0;
    for (const SerialDevice &d : devices) {
      units.emplace_back();
      if (d.hardware && (d.can_open || d.busy))
        units.back() = UnitLine{"CardReader" + std::to_string(++n),
                                d.by_id.empty() ? d.device : d.by_id, rate, address};
    }
    // unit_of ignores its argument and goes by the order of calls, so it must be called exactly
    // once per device, in the order of devices. Just one of the two loops below runs, as the JSON
    // branch returns. The pointers it gives lead into units, which must not change meanwhile.
    size_t next = 0;
    const auto unit_of = [&](const SerialDevice &) {
      const std::optional<UnitLine> &u = units[next++];
      return u ? &*u : nullptr;
    };
    if (s.json) {
      // With no devices the JSON form prints [] and no message, so the output still parses.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const SerialDevice &d : devices)
        list.push_back(ToJson(d, unit_of(d)));
      std::cout << list.dump(2) << "\n";
      return kExitOk;
    }
    if (devices.empty()) std::cout << "no serial devices found (--all shows every tty line)\n";
    for (const SerialDevice &d : devices)
      PrintText(d, unit_of(d));
    return kExitOk;
  };
  table.push_back(sc);
}

} // namespace kavro::tool
