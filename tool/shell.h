// kavro shell: many commands, typed or from a script, on one session.
#pragma once

#include <vector>

#include "subcommands.h"

namespace kavro::tool {

void AddShellSubcommand(std::vector<Subcommand> &table);

} // namespace kavro::tool
