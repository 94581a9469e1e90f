// kavrod's command line. A front end added to kavrod adds its fields here
// and its flags in AddOptions. The MQTT flags are offered only in builds
// with the bridge (KAVROD_MQTT; not on Windows).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "command_line.h"
#include "config.h"

namespace kavrod {

struct Options {
  std::string config_path; // empty: the embedded configuration
  std::string listen;      // overrides the configuration's "listen"
  // Each --unit; any replace the configuration's "units", and without
  // --config no file is read at all.
  std::vector<std::string> units;
  std::string token_file; // overrides the configuration's "tokenFile"
  std::string log_level = "info";
  std::string log_format = "auto";
  bool check_config = false;
  bool print_default_config = false;
  // The MQTT bridge; each overrides the configuration's "mqtt" section.
  std::string mqtt_url;
  std::string mqtt_site;
  std::string mqtt_credentials;
  std::string mqtt_ca;
  bool mqtt_commands = false;
};

// An empty value would read as the option not given: a usage error, as is
// a --listen that is not HOST:PORT.
inline void AddOptions(CLI::App &app, Options &o) {
  const CLI::Validator given = kavro::cli::NotEmpty();
  app.add_option("-c,--config", o.config_path, "configuration file (JSON)")->check(given);
  app.add_flag("--check-config", o.check_config,
               "check the configuration and the token file, then exit");
  app.add_flag("--print-default-config", o.print_default_config,
               "print the configuration the installed service starts with: no unit yet");
  app.add_option("--listen", o.listen, "listen on HOST:PORT instead of the configured address")
      ->check(CLI::Validator([](std::string &v) { return ListenError(v); }, ""));
  app.add_option("--unit", o.units,
                 "serve a unit on this port, with no configuration file (repeatable; with "
                 "--config, these replace its units). KEY is a unit's field: name, rate, "
                 "address, pollMs, profile, binCapacity, binThreshold; port=PATH, last, takes "
                 "the rest, commas and all. E.g. --unit "
                 "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0,name=Front,rate=9600")
      ->type_name("PORT[,name=N][,rate=R][,address=A][,profile=P]")
      ->allow_extra_args(false)
      ->check(given);
  app.add_option("--token-file", o.token_file,
                 "the file holding the token every client must present (overrides tokenFile)")
      ->check(given);
  app.add_option("--log-level", o.log_level, "debug, info, warning or error (default info)")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
  app.add_option("--log-format", o.log_format,
                 "text, json, or auto: text on a terminal, else JSON (default auto)")
      ->check(CLI::IsMember({"auto", "text", "json"}));
#ifdef KAVROD_MQTT
  app.add_option("--mqtt", o.mqtt_url,
                 "report to an MQTT broker: mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
      ->check(given);
  app.add_option("--site", o.mqtt_site, "the kiosk's name in MQTT topics (default the host name)")
      ->check(given);
  app.add_option("--mqtt-credentials", o.mqtt_credentials,
                 "file holding the broker's {\"username\": ..., \"password\": ...}")
      ->check(given);
  app.add_option("--mqtt-ca", o.mqtt_ca, "CA certificates to check an mqtts:// broker")
      ->check(given);
  app.add_flag("--mqtt-commands", o.mqtt_commands,
               "take commands from the broker's kavro/<site>/<unit>/command topics");
#endif
}

} // namespace kavrod
