// The technician's commands: `scan` finds units on ports, rates and
// addresses; `watch` follows one unit's state.
#pragma once

#include <vector>

#include "subcommands.h"

namespace kavro::tool {

void AddScanSubcommand(std::vector<Subcommand> &table);
void AddWatchSubcommand(std::vector<Subcommand> &table);

} // namespace kavro::tool
