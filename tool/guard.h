// The tool's guards against its surroundings: standard descriptors a shell
// closed, output that cannot be written, and Ctrl-C or a termination while a
// command waits for the unit.
#pragma once

#include "Kavro_DLL.h"

namespace kavro::tool {

// Puts the null device on each closed standard descriptor, so that no port the
// tool opens lands on 0, 1 or 2 and none of its text reaches the line.
// Returns false when standard output was closed (nothing could be shown).
bool GuardStandardDescriptors();

// Flushes standard output; false (errno set) when writing failed.
bool FlushOutput();

// From now on SIGINT and SIGTERM (on Windows: Ctrl-C, Ctrl-Break, closing
// the console) end the tool through EndOnInterrupt with 128 + the signal
// (Windows: 130 for Ctrl-C and Ctrl-Break, 143 for the others). Call before
// any other thread starts, so that every thread inherits the blocked signals.
void HandleInterrupts();
// Closes the registered ports, says so on stderr and exits with status (or
// with SetInterruptStatus's value).
[[noreturn]] void EndOnInterrupt(int status);
// The exit status for an interrupt, for commands that Ctrl-C ends normally.
void SetInterruptStatus(int status);
// A port an interrupt closes.
void RegisterPort(HANDLE port);
// Closes the port, unless an interrupt is already closing it.
void ClosePort(HANDLE port);
// True once an interrupt arrived (for loops that want to stop by themselves).
bool Interrupted();
// While on, Ctrl-C (SIGINT) ends nothing and closes nothing: it only sets
// Interrupted(), for a shell whose command stops by itself at its next step.
void SetSoftInterrupt(bool on);
// Takes an interrupt softly when that is on; false: the interrupt ends the tool.
bool TakeSoftInterrupt(int status);
// Forgets a softly taken interrupt.
void ClearInterrupt();
// Waits for the exit an interrupt has begun: for a thread whose command the
// interrupt's close just ended, so that it reports no failure of its own.
[[noreturn]] void AwaitInterruptExit();

} // namespace kavro::tool
