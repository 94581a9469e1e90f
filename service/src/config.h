// kavrod's configuration: where it listens, who may connect, and the units
// on their serial ports. Read from a JSON file or the embedded default.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "profiles.h"

namespace kavrod {

// The port name that stands for a built-in simulated unit.
inline constexpr char kBuiltinSimPort[] = "@sim";

struct UnitConfig {
  std::string name;    // "CardReader1": the last segment of the service URI
  std::string port;    // "/dev/serial/by-id/...", or kBuiltinSimPort
  uint32_t rate = 0;   // one of the supported line rates
  uint8_t address = 0; // 0 to 15
  uint32_t poll_ms = 0;
  std::string profile; // state decoding profile name, "none" for none
  // The capture bin: how many cards it holds (0: not known), and the count
  // from which it reports itself nearly full (0: no threshold).
  uint32_t bin_capacity = 0;
  uint32_t bin_threshold = 0;
};

// The same unit, field for field: a reload keeps a line whose units all are.
inline bool operator==(const UnitConfig &a, const UnitConfig &b) {
  const auto fields = [](const UnitConfig &u) {
    return std::tie(u.name, u.port, u.rate, u.address, u.poll_ms, u.profile, u.bin_capacity,
                    u.bin_threshold);
  };
  return fields(a) == fields(b);
}
inline bool operator!=(const UnitConfig &a, const UnitConfig &b) { return !(a == b); }

// The largest bin capacity or threshold a unit may be configured with.
inline constexpr uint32_t kMaxBinCards = 100000;

// The "mqtt" section: the broker kavrod reports to. An empty url: none.
// The values are checked where the bridge is built.
struct MqttConfig {
  std::string url;              // mqtt://host:port or mqtts://host:port
  std::string site;             // empty: the host name
  std::string credentials_file; // JSON {"username": ..., "password": ...}
  std::string ca_file;          // CA certificates for mqtts://
  bool commands = false;        // take commands from the broker
  size_t max_queued_events = 1000;
};

struct Config {
  std::string listen_host = "127.0.0.1";
  uint16_t listen_port = 5846;
  std::vector<std::string> host_names;      // further names the Host header may carry
  std::vector<std::string> allowed_origins; // besides the service's own origin
  std::string token_file;                   // empty: no token
  size_t queue_limit = 256;                 // commands waiting per serial port
  size_t max_clients = 512;
  uint32_t first_message_ms = 10000;       // a new WebSocket client's first message, at the latest
  uint32_t ping_ms = 20000;                // idle this long: pinged; this long again: dropped
  std::map<std::string, Profile> profiles; // built-in ones and the file's own
  std::vector<UnitConfig> units;
  MqttConfig mqtt;
  std::string source; // where it was read: the file's path, or empty for the embedded one

  bool ListenIsLoopback() const;
  // The units grouped by port, in the order the ports first appear.
  std::vector<std::vector<const UnitConfig *>> UnitsByPort() const;
};

// A bad field found while reading the configuration; ParseConfig turns it
// into its error text. Section parsers throw it.
struct ConfigError {
  std::string message;
};

// Readers for the fields of a section; each throws ConfigError naming the
// field when the value does not fit.
namespace field {
uint64_t Unsigned(const nlohmann::json &j, const std::string &name, uint64_t min, uint64_t max);
std::string String(const nlohmann::json &j, const std::string &name);
std::vector<std::string> Strings(const nlohmann::json &j, const std::string &name);
bool Bool(const nlohmann::json &j, const std::string &name);
} // namespace field

// A top-level field of the configuration file and the function that reads
// its value into the Config. A front end added to kavrod adds its field to
// Config and its section to the table in config.cpp.
struct ConfigSection {
  const char *key;
  void (*parse)(const nlohmann::json &value, Config &config);
};

// Parses and checks a configuration text. On failure returns nullopt and
// sets error to a message naming the offending field.
std::optional<Config> ParseConfig(const std::string &text, std::string &error);

// The command line's fields over the configuration's: each one set (not
// empty) replaces the field of that name before the one check runs.
struct ConfigOverrides {
  std::string listen;             // "listen"
  std::vector<std::string> units; // one --unit each; any replace "units"
  std::string token_file;         // "tokenFile"
};
std::optional<Config> ParseConfig(const std::string &text, const ConfigOverrides &overrides,
                                  std::string &error);

// A --unit value, PORT[,KEY=VALUE]... (KEY a field of a configured unit),
// as the unit's JSON object; a port=PATH item ends the list and takes the
// rest, commas and all. Throws ConfigError naming units[index].
nlohmann::json UnitOptionObject(const std::string &text, size_t index);

// Why a "listen" value is not HOST:PORT, or "" when it is.
std::string ListenError(const std::string &text);

// The configuration used without --config, for trying the service out: one
// built-in simulated unit.
const char *DefaultConfigText();

// The configuration an installed service starts with: every field at its
// default and no unit, until the administrator names one.
std::string PackagedConfigText();

// What to do about a configuration without units: which file to edit and
// what to add there.
std::string NoUnitsAdvice(const Config &config);

// True for an address in 127.0.0.0/8, ::1 or the name localhost.
bool IsLoopbackHost(const std::string &host);

} // namespace kavrod
