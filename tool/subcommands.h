// The tool's one table of subcommands: the unit commands drawn from the
// command catalogue and the tool's own. It serves the option parser, the
// dispatch, the demo and the `commands` listing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "session.h"

namespace CLI {
class App;
}

namespace kavro::tool {

struct Param {
  std::string name; // "BYTE", "WHERE"
  std::string help;
  std::vector<std::string> choices; // the only values allowed, if any
};

struct Subcommand {
  std::string name; // the word on the command line: "state", "capture"
  std::string help;
  std::vector<Param> params; // positional, all required
  size_t data_length = 0;    // bytes the unit hands back
  // Options of its own, if any.
  std::function<void(CLI::App &)> add_options;
  // Runs it with the positional values; returns the exit status.
  std::function<int(const Settings &, const std::vector<std::string> &values)> run;
};

const std::vector<Subcommand> &Subcommands();

// The positional parameters of a command of this shape.
std::vector<Param> ParamsOf(const commands::CommandRecord &cmd);
// The command's arguments from the -a address and its positional values.
commands::CommandArgs ArgsFor(const commands::CommandRecord &cmd, uint8_t address,
                              const std::vector<std::string> &values);

} // namespace kavro::tool
