// kavrod's command line. A front end added to kavrod adds its fields here
// and its flags in AddOptions.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace kavrod {

struct Options {
  std::string config_path; // empty: the embedded configuration
  std::string listen;      // overrides the configuration's "listen"
  std::string log_level = "info";
  bool check_config = false;
  bool print_default_config = false;
};

inline void AddOptions(CLI::App &app, Options &o) {
  app.add_option("-c,--config", o.config_path, "configuration file (JSON)");
  app.add_flag("--check-config", o.check_config,
               "check the configuration and the token file, then exit");
  app.add_flag("--print-default-config", o.print_default_config,
               "print the embedded configuration");
  app.add_option("--listen", o.listen, "listen on HOST:PORT instead of the configured address");
  app.add_option("--log-level", o.log_level, "debug, info, warning or error (default info)")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}));
}

} // namespace kavrod
