/*
 * Turns the configuration's JSON text into a checked Config, or into an error text for the first
 * problem found. ParseConfig parses the text, writes the command line's overrides into the JSON
 * and hands it to Parse. Parse reads the profiles, passes the other top-level fields to their
 * parsers in kSections, and last checks the rules that span several fields. Checks report by
 * throwing ConfigError through Fail; ParseConfig and ListenError catch it, but a direct caller of
 * UnitOptionObject or of the field readers must expect it.
 */
#include "config.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <nlohmann/json.hpp>

#include <set>

#include "Kavro_DLL.h"
#include "platform.h"
#include "port/rate_text.h"
#include "port/supported_rates.h"

namespace kavrod {
namespace {

using nlohmann::json;

constexpr size_t kMaxUnits = 64;
constexpr uint32_t kDefaultPollMs = 1000;
constexpr uint32_t kMinPollMs = 50;
constexpr uint32_t kMaxPollMs = 3600 * 1000;
constexpr size_t kMaxQueueLimit = 100000;
constexpr size_t kMaxClientsLimit = 10000;
constexpr size_t kMaxQueuedEventsLimit = 1000000;
constexpr uint32_t kMinClientTimeoutMs = 100;
constexpr uint32_t kMaxClientTimeoutMs = 3600 * 1000;

// Being noreturn, it lets callers go on as if the check had passed, and lets ParseJson end in a
// catch block without a return.
[[noreturn]] void Fail(const std::string &message) { throw ConfigError{message}; }

using field::String;
using field::Strings;
using field::Unsigned;

// An IPv4 literal (its value in host order), or an IPv6 literal.
bool ParseIpv4(const std::string &text, uint32_t &value) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  value = ntohl(a.s_addr);
  return true;
}

bool IsIpv6(const std::string &text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsIpLiteral(const std::string &host) {
  uint32_t v4 = 0;
  return ParseIpv4(host, v4) || IsIpv6(host);
}

// "127.0.0.1:5846", "[::1]:5846", "localhost:5846".
void ParseListen(const std::string &text, Config &c) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:5846"
  // splits into "[::1]" and "5846".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) Fail("listen must be HOST:PORT, e.g. 127.0.0.1:5846");
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  // inet_pton takes no brackets, so they go before the address check.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Replaced before the literal check, since inet_pton resolves no names; other host names are
  // refused.
  if (host == "localhost") host = "127.0.0.1";
  if (!IsIpLiteral(host)) Fail("listen: '" + host + "' is not an IP address");
  // The length and digit checks come first so that std::stoul can neither throw nor overflow: at
  // most it sees 99999, which the range check then refuses. Port 0 is accepted.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    Fail("listen: the port must be 0 to 65535");
  c.listen_host = host;
  c.listen_port = static_cast<uint16_t>(std::stoul(port));
}

// "http://host[:port]" or "https://...", no path: the form browsers send;
// or "null", what a sandboxed page or a local file sends.
void CheckOrigin(const std::string &origin, const std::string &field) {
  if (origin == "null") return;
  const size_t scheme_end = origin.find("://");
  const std::string scheme = origin.substr(0, scheme_end);
  if (scheme_end == std::string::npos || (scheme != "http" && scheme != "https") ||
      origin.size() == scheme_end + 3 || origin.find('/', scheme_end + 3) != std::string::npos)
    Fail(field + " must be an origin such as http://localhost:8080 (scheme, host, port; no path) "
                 "or null");
}

bool IsUnitName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text
  // can be.
  for (char ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
      return false;
  // Channel::Publish appends the name to a base URI, where "." and ".." would be read as path
  // steps.
  return name != "." && name != "..";
}

// Sets the defaults, lets the fields present replace them, then checks what depends on more than
// one field. Those checks wait until after the loop because a field's partner may not have been
// read yet. The index serves the error texts and the default name: units[0] becomes CardReader1.
UnitConfig ParseUnit(const json &j, size_t index, const Config &c) {
  const std::string where = "units[" + std::to_string(index) + "]";
  if (!j.is_object()) Fail(where + " must be an object");
  UnitConfig u;
  u.name = "CardReader" + std::to_string(index + 1);
  u.rate = kavro::port::kDefaultBaud;
  u.poll_ms = kDefaultPollMs;
  bool have_port = false, have_profile = false;
  for (const auto &[key, value] : j.items()) {
    const std::string field = where + "." + key;
    if (key == "name") {
      u.name = String(value, field);
      if (!IsUnitName(u.name))
        Fail(field + " may hold only letters, digits, '-', '_' and '.' (at most 64)");
    } else if (key == "port") {
      u.port = String(value, field);
      if (u.port.size() > 1024) Fail(field + " is too long");
      have_port = true;
    } else if (key == "rate") {
      // The lookup sees the value cut to 32 bits, so the UINT32_MAX test is needed as well:
      // 4294976896 would be looked up as 9600 and is refused only by that test.
      if (!value.is_number_unsigned() ||
          !kavro::port::FindSupportedRate(static_cast<uint32_t>(value.get<uint64_t>())) ||
          value.get<uint64_t>() > UINT32_MAX)
        Fail(field + " must be one of " + kavro::port::RateListText());
      u.rate = value.get<uint32_t>();
    } else if (key == "address") {
      u.address = static_cast<uint8_t>(Unsigned(value, field, 0, KV_MAX_ADDRESS));
    } else if (key == "pollMs") {
      // Unsigned allows 0 to 3600000; the next check then takes out 1 to 49, leaving 0 as the
      // special value.
      u.poll_ms = static_cast<uint32_t>(Unsigned(value, field, 0, kMaxPollMs));
      if (u.poll_ms != 0 && u.poll_ms < kMinPollMs)
        Fail(field + " must be 0 (no polling) or at least " + std::to_string(kMinPollMs));
    } else if (key == "profile") {
      u.profile = String(value, field);
      have_profile = true;
    } else if (key == "binCapacity") {
      u.bin_capacity = static_cast<uint32_t>(Unsigned(value, field, 0, kMaxBinCards));
    } else if (key == "binThreshold") {
      u.bin_threshold = static_cast<uint32_t>(Unsigned(value, field, 0, kMaxBinCards));
    } else {
      Fail(where + ": unknown field '" + key + "'");
    }
  }
  // A capacity of 0 skips the comparison, so a threshold alone is accepted.
  if (u.bin_capacity != 0 && u.bin_threshold > u.bin_capacity)
    Fail(where + ".binThreshold (" + std::to_string(u.bin_threshold) +
         ") must not exceed binCapacity (" + std::to_string(u.bin_capacity) + ")");
  if (!have_port) Fail(where + ".port is missing (use the stable /dev/serial/by-id/... name)");
  // The default depends on the port, which may come after other fields, so it is chosen here.
  // kNoProfile is a marker and not an entry in c.profiles, hence its exemption from the lookup
  // below.
  if (!have_profile) u.profile = u.port == kBuiltinSimPort ? kSimProfile : kNoProfile;
  if (u.profile != kNoProfile && c.profiles.count(u.profile) == 0)
    Fail(where + ".profile: no profile '" + u.profile + "'");
  return u;
}

void ParseListenSection(const json &v, Config &c) { ParseListen(String(v, "listen"), c); }
void ParseHostNames(const json &v, Config &c) { c.host_names = Strings(v, "hostNames"); }
void ParseAllowedOrigins(const json &v, Config &c) {
  c.allowed_origins = Strings(v, "allowedOrigins");
  for (size_t i = 0; i < c.allowed_origins.size(); ++i)
    CheckOrigin(c.allowed_origins[i], "allowedOrigins[" + std::to_string(i) + "]");
}
// Keeps the path only; the file is not opened here, so a missing one is not noticed at this point.
void ParseTokenFile(const json &v, Config &c) { c.token_file = String(v, "tokenFile"); }
void ParseQueueLimit(const json &v, Config &c) {
  c.queue_limit = Unsigned(v, "queueLimit", 1, kMaxQueueLimit);
}
void ParseMaxClients(const json &v, Config &c) {
  c.max_clients = Unsigned(v, "maxClients", 1, kMaxClientsLimit);
}
void ParseFirstMessageMs(const json &v, Config &c) {
  c.first_message_ms = static_cast<uint32_t>(
      Unsigned(v, "firstMessageMs", kMinClientTimeoutMs, kMaxClientTimeoutMs));
}
void ParsePingMs(const json &v, Config &c) {
  c.ping_ms =
      static_cast<uint32_t>(Unsigned(v, "pingMs", kMinClientTimeoutMs, kMaxClientTimeoutMs));
}
void ParseUnits(const json &v, Config &c) {
  // An empty array is a service that waits for its administrator to name a unit.
  if (!v.is_array() || v.size() > kMaxUnits)
    Fail("units must be an array of 0 to " + std::to_string(kMaxUnits) + " units");
  for (size_t i = 0; i < v.size(); ++i)
    c.units.push_back(ParseUnit(v[i], i, c));
}
// No field is required here: what is absent keeps the default from the Config, and an mqtt section
// without a url still parses.
void ParseMqtt(const json &v, Config &c) {
  if (!v.is_object()) Fail("mqtt must be an object");
  for (const auto &[key, value] : v.items()) {
    const std::string name = "mqtt." + key;
    if (key == "url")
      c.mqtt.url = String(value, name);
    else if (key == "site")
      c.mqtt.site = String(value, name);
    else if (key == "credentialsFile")
      c.mqtt.credentials_file = String(value, name);
    else if (key == "caFile")
      c.mqtt.ca_file = String(value, name);
    else if (key == "commands")
      c.mqtt.commands = field::Bool(value, name);
    else if (key == "maxQueuedEvents")
      c.mqtt.max_queued_events = Unsigned(value, name, 1, kMaxQueuedEventsLimit);
    else
      Fail("mqtt: unknown field '" + key + "'");
  }
}

// The configuration file's top-level fields besides "profiles", which is
// read first because units refer to it. One line per section.
const ConfigSection kSections[] = {
    {"listen", ParseListenSection},
    {"hostNames", ParseHostNames},
    {"allowedOrigins", ParseAllowedOrigins},
    {"tokenFile", ParseTokenFile},
    {"queueLimit", ParseQueueLimit},
    {"maxClients", ParseMaxClients},
    {"firstMessageMs", ParseFirstMessageMs},
    {"pingMs", ParsePingMs},
    {"units", ParseUnits},
    {"mqtt", ParseMqtt},
};

// Turns the library's parse error into a ConfigError, so that a syntax error is reported with its
// own wording.
json ParseJson(const std::string &text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error &e) {
    Fail(std::string("not valid JSON: ") + e.what());
  }
}

// Expects the overrides to be in the JSON already, so that they meet the same checks as the file's
// values. The order is profiles, sections, then the rules across units and sections.
Config Parse(const json &j) {
  if (!j.is_object()) Fail("the configuration must be a JSON object");
  Config c;
  c.profiles = BuiltinProfiles();
  // Profiles first: units refer to them.
  if (j.contains("profiles")) {
    const json &p = j["profiles"];
    if (!p.is_object()) Fail("profiles must be an object of name to profile");
    for (const auto &[name, value] : p.items()) {
      // JSON object keys are unique once parsed, so a name found here can only be a built-in one
      // or the kNoProfile marker.
      if (name == kNoProfile || c.profiles.count(name))
        Fail("profiles." + name + ": the name is taken by a built-in profile");
      Profile profile;
      std::string error;
      if (!ParseProfile(name, value, profile, error)) Fail(error);
      c.profiles[name] = profile;
    }
  }
  if (!j.contains("units")) Fail("units is missing: name the units, or [] for none yet");
  for (const auto &[key, value] : j.items()) {
    if (key == "profiles") continue;
    const ConfigSection *section = nullptr;
    for (const ConfigSection &candidate : kSections)
      if (key == candidate.key) section = &candidate;
    // An unknown key is an error and not skipped, so a misspelt setting cannot silently leave its
    // default in force.
    if (section == nullptr) Fail("unknown field '" + key + "'");
    section->parse(value, c);
  }
  std::set<std::string> names;
  for (const UnitConfig &u : c.units)
    if (!names.insert(u.name).second) Fail("unit name '" + u.name + "' is used twice");
  // Units on one port share a serial line, so they need one rate and distinct addresses. A group
  // has at least one unit, which makes front() valid. Built-in simulated units each form a group
  // of their own and may therefore share an address.
  for (const auto &group : c.UnitsByPort()) {
    std::set<uint8_t> addresses;
    for (const UnitConfig *u : group) {
      if (u->rate != group.front()->rate)
        Fail("units " + group.front()->name + " and " + u->name + " share " + u->port +
             " but not its rate");
      if (!addresses.insert(u->address).second)
        Fail("units on " + u->port + " share address " + std::to_string(u->address));
    }
  }
  // Has to wait until the sections are read, since listen and tokenFile may be handled in either
  // order.
  if (!c.ListenIsLoopback() && c.token_file.empty())
    Fail("listen " + c.listen_host +
         " is not a loopback address: set tokenFile so that every client must present a token");
  return c;
}

} // namespace

namespace field {

uint64_t Unsigned(const json &j, const std::string &name, uint64_t min, uint64_t max) {
  // The type test comes first because get would throw on a string. Only a number stored as
  // unsigned passes: -1, 5.0 and "5" are refused, and so is a value that code put into the JSON as
  // a signed int.
  if (!j.is_number_unsigned() || j.get<uint64_t>() < min || j.get<uint64_t>() > max)
    Fail(name + " must be an integer " + std::to_string(min) + " to " + std::to_string(max));
  return j.get<uint64_t>();
}

std::string String(const json &j, const std::string &name) {
  if (!j.is_string() || j.get<std::string>().empty()) Fail(name + " must be a non-empty string");
  return j.get<std::string>();
}

std::vector<std::string> Strings(const json &j, const std::string &name) {
  if (!j.is_array()) Fail(name + " must be an array of strings");
  std::vector<std::string> out;
  for (size_t i = 0; i < j.size(); ++i)
    out.push_back(String(j[i], name + "[" + std::to_string(i) + "]"));
  return out;
}

bool Bool(const json &j, const std::string &name) {
  if (!j.is_boolean()) Fail(name + " must be true or false");
  return j.get<bool>();
}

} // namespace field

bool IsLoopbackHost(const std::string &host) {
  if (host == "localhost" || host == "::1") return true;
  uint32_t v4 = 0;
  if (ParseIpv4(host, v4)) return (v4 >> 24) == 127;
  return false;
}

bool Config::ListenIsLoopback() const { return IsLoopbackHost(listen_host); }

// Groups keep the order in which their ports first appear, and ports are compared as text. Units
// on a, the built-in simulator, a and the simulator again give the groups {0, 2}, {1} and {3}. The
// pointers refer into units, so they hold only while that vector is unchanged and alive.
std::vector<std::vector<const UnitConfig *>> Config::UnitsByPort() const {
  std::vector<std::vector<const UnitConfig *>> groups;
  for (const UnitConfig &u : units) {
    // Every built-in simulated unit is a line of its own.
    auto it = groups.end();
    if (u.port != kBuiltinSimPort)
      for (auto g = groups.begin(); g != groups.end(); ++g)
        if (g->front()->port == u.port) it = g;
    if (it == groups.end())
      groups.push_back({&u});
    else
      it->push_back(&u);
  }
  return groups;
}

std::optional<Config> ParseConfig(const std::string &text, std::string &error) {
  return ParseConfig(text, ConfigOverrides{}, error);
}

// On failure returns nullopt with error set; on success error is left as it was. Overrides replace
// the file's values, and a --unit list replaces the whole units array instead of adding to it, so
// it also serves a file that has no units.
std::optional<Config> ParseConfig(const std::string &text, const ConfigOverrides &overrides,
                                  std::string &error) {
  try {
    json j = ParseJson(text);
    // Text such as [] is valid JSON but cannot take named fields, so it passes untouched to Parse,
    // which reports it.
    if (j.is_object()) {
      if (!overrides.listen.empty()) j["listen"] = overrides.listen;
      if (!overrides.token_file.empty()) j["tokenFile"] = overrides.token_file;
      if (!overrides.units.empty()) {
        json units = json::array();
        for (size_t i = 0; i < overrides.units.size(); ++i)
          units.push_back(UnitOptionObject(overrides.units[i], i));
        j["units"] = std::move(units);
      }
    }
    return Parse(j);
  } catch (const ConfigError &e) {
    error = e.message;
  } catch (const json::exception &e) {
    error = e.what();
  }
  return std::nullopt;
}

// Builds the JSON object a unit in the file would have, leaving the checks of its values to
// ParseUnit. "/dev/ttyS0,rate=9600,address=1" becomes port "/dev/ttyS0", rate 9600 and address 1.
json UnitOptionObject(const std::string &text, size_t index) {
  const std::string where = "units[" + std::to_string(index) + "] (--unit " + text + ")";
  // The fields whose value is a number; the rest are strings. A value that
  // is not a plain number stays a string, for the unit's check to name.
  static const std::set<std::string> numbers = {"rate", "address", "pollMs", "binCapacity",
                                                "binThreshold"};
  json unit = json::object();
  size_t at = 0;
  bool first = true;
  // The <= lets an empty last item through to the checks: "a," ends with at == 2 == size, and the
  // empty item is refused as not KEY=VALUE.
  while (at <= text.size()) {
    const size_t comma = text.find(',', at);
    std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    const size_t eq = item.find('=');
    std::string key, value;
    // Only the first item may omit its key, and it then names the port.
    if (eq == std::string::npos) {
      if (!first) Fail(where + ": '" + item + "' is not KEY=VALUE");
      key = "port";
      value = item;
    } else {
      key = item.substr(0, eq);
      value = item.substr(eq + 1);
      // port= takes the rest: a path with a comma in it.
      if (key == "port") {
        // In "name=A,port=/dev/a,b" the item starts at 7 and eq is 4, so the value runs from 12 to
        // the end: "/dev/a,b". A keyed port must therefore come last; what follows it becomes part
        // of the path.
        value = text.substr(at + eq + 1);
        at = std::string::npos;
      }
    }
    if (key.empty()) Fail(where + ": '" + item + "' has no KEY before '='");
    // Also catches a port given both ways, as in "a,port=b".
    if (unit.contains(key)) Fail(where + ": " + key + " is given twice");
    // Nine digits at most keep std::stoull from overflowing. Its unsigned result matters, because
    // field::Unsigned refuses a number stored as signed.
    if (numbers.count(key) != 0 && !value.empty() && value.size() <= 9 &&
        value.find_first_not_of("0123456789") == std::string::npos)
      unit[key] = std::stoull(value);
    else
      unit[key] = value;
    first = false;
    if (at == std::string::npos || comma == std::string::npos) break;
    at = comma + 1;
  }
  return unit;
}

// Checks only the form of the address, using a Config that is thrown away. Whether the address
// needs a tokenFile is for Parse to decide.
std::string ListenError(const std::string &text) {
  Config scratch;
  try {
    ParseListen(text, scratch);
  } catch (const ConfigError &e) {
    return e.message;
  }
  return "";
}

std::string NoUnitsAdvice(const Config &config) {
  const std::string where =
      config.source.empty() ? "a configuration file given with --config" : config.source;
  return "no unit is configured: add one to \"units\" in " + where +
         ", e.g. {\"name\": \"CardReader1\", \"port\": \"/dev/serial/by-id/...\"}, then reload "
         "(SIGHUP) or restart "
         "the service";
}

std::string PackagedConfigText() {
  // Values come from a default-constructed Config, so the text follows when those defaults change.
  // units is written out even though it is empty, because Parse refuses a configuration without
  // it.
  const Config defaults;
  const json j = {{"listen", defaults.listen_host + ":" + std::to_string(defaults.listen_port)},
                  {"hostNames", defaults.host_names},
                  {"allowedOrigins", defaults.allowed_origins},
                  {"queueLimit", defaults.queue_limit},
                  {"maxClients", defaults.max_clients},
                  {"units", json::array()}};
  return j.dump(2);
}

// Fixed text that does not follow Config's defaults. It listens on loopback, so Parse accepts it
// without a tokenFile, and it names no profile, so ParseUnit picks one from the port.
const char *DefaultConfigText() {
  return R"({
  "listen": "127.0.0.1:5846",
  "units": [{"name": "CardReader1", "port": "@sim", "address": 0, "pollMs": 1000}]
})";
}

} // namespace kavrod
