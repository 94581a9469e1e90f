// The tool's command line as CLI11 options and subcommands, built from the
// one subcommand table: for the program's own arguments and, in `kavro
// shell`, for each line typed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "session.h"
#include "subcommands.h"

namespace CLI {
class App;
}

namespace kavro::tool {

// What a parse fills in: the settings, the chosen subcommand and its
// positional values.
struct ParsedLine {
  Settings settings;
  const Subcommand *chosen = nullptr;
  std::vector<std::vector<std::string>> values; // one list per table entry
  const std::vector<std::string> &chosen_values() const {
    return values[static_cast<size_t>(chosen - Subcommands().data())];
  }
};

// Adds the options and the table's subcommands to app, filling in `into`.
// session_options: also those that choose the unit (-p, -b, -a, ...), which
// a shell line does not have (its session is open already).
void AddCommandLine(CLI::App &app, ParsedLine &into, bool session_options);

// Parses args (the program's name first) into app as the command line is:
// nothing when a command is to run, else the status (help: 0, a usage
// error: 64, reported on stderr, with --json (or json) also as JSON on stdout).
std::optional<int> ParseArguments(CLI::App &app, const std::vector<std::string> &args,
                                  bool json = false);

// Runs the chosen subcommand with the settings; a usage error, a port that
// does not open or another failure is reported as the command line reports
// it. Returns the exit status.
int RunChosen(const CLI::App &app, const Subcommand &chosen, const Settings &s,
              const std::vector<std::string> &values);

} // namespace kavro::tool
