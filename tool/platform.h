// What the tool needs from its operating system, one file per system
// (platform_posix.cpp, platform_windows.cpp): the interrupt and standard
// stream guards, the built-in simulated unit, how a port's open failed,
// whether a line is still the one opened, and the wall clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kavro::tool {

struct Settings;

// An example port and the system's own words for the --port option's help.
extern const char *const kPortHelp;
// The --sim-fault option's help.
extern const char *const kSimFaultHelp;
// What `kavro ports --all` adds, for its help.
extern const char *const kAllPortsHelp;
// The sentence of the main help about a missing --port.
extern const char *const kNoPortHelp;

// Starts the built-in simulated unit for a session without --port and
// returns the path of its line; throws UsageError where there is none (on
// Windows: the port must be named) and OpenError when it cannot start.
struct BuiltInUnit;
struct BuiltInUnitDeleter {
  void operator()(BuiltInUnit *unit) const;
};
using BuiltInUnitPtr = std::unique_ptr<BuiltInUnit, BuiltInUnitDeleter>;
BuiltInUnitPtr StartBuiltInUnit(const Settings &s, uint8_t address, uint32_t baud, bool demo,
                                std::string &path);

// Why the last open of path failed, from the system's reason for it (errno,
// or the thread's last error on Windows), as a sentence with advice.
std::string OpenFailureText(const std::string &path);

// What path names now, to tell the line opened from a new one on the same
// name (a device number, a DOS device target); empty when it names nothing.
std::string LineIdentity(const std::string &path);

// Clears the system's reason for a failure, before an open.
void ClearOpenFailure();

// Whether standard error is a terminal (a person watching it).
bool StderrIsTerminal();

// The local time of day as HH:MM:SS.mmm.
std::string LocalTimeOfDay();

// Writes to standard error without the stream's locks (for the interrupt).
void WriteErrorDirect(const char *text, size_t size);

} // namespace kavro::tool
