// The one flow every unit command follows: check the arguments, build and
// trace the frame, send it, run the reply exchange, turn the reply into a
// result and hand back any data.
#pragma once

#include <cstdint>

#include "Kavro_DLL.h"
#include "commands/catalogue.h"
#include "port/port.h"

namespace kavro::commands {

// Runs the catalogued command with these arguments. out receives what a
// positive reply hands back (cmd.data_size bytes); trace receives the TX
// line and the exchange trace within cmd.trace_size.
int RunCommand(port::Handle h, const CommandRecord &cmd, const CommandArgs &args, uint8_t *out,
               char *trace);

// The same on the port behind an exported handle, as the exports run it;
// for callers that link the library's objects and need a record of their
// own (the tool's scan, with short waits).
int RunCommandOnHandle(HANDLE handle, const CommandRecord &cmd, const CommandArgs &args,
                       uint8_t *out, char *trace);

} // namespace kavro::commands
