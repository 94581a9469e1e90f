// Reading the configuration as the command line names it, at the start
// and again at every reload.
#pragma once

#include <string>

#include "config.h"
#include "options.h"

namespace kavrod {

// What the service runs with: the checked configuration, its token, and
// the configuration's name in the log.
struct LoadedConfig {
  Config config;
  std::string token;
  std::string source; // a path, "the embedded configuration" or "the command line"
};

// Reads the file --config names (none when only --unit names the units;
// the embedded one without either), lays the command line's fields over it,
// checks it and loads its token. Returns the error, naming the source and
// the field, or "".
std::string ReadConfiguration(const Options &options, LoadedConfig &out);

} // namespace kavrod
