// A port over memory for fuzzers and fast tests: the unit's bytes come from
// a script of chunks and the host's bytes are recorded. A wait for bytes the
// script does not hold ends at once, as on a line that has gone silent; the
// tick count is the clock of the system-call table.
// Linked instead of the platform port file; never part of the shipped library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "port/port.h"

namespace kavro::port::memory {

// Sets what the unit sends on the next port opened: chunk i arrives when
// the host has finished its i-th write (chunk 0 after the command frame,
// chunk 1 after the ENQ). Bytes still queued are there at once.
void ScriptNextOpen(std::vector<std::vector<uint8_t>> chunks);

// Everything the host wrote on the port of this open handle, in order
// (nothing for a handle that is not open).
const std::vector<uint8_t> &Written(Handle handle);

} // namespace kavro::port::memory
