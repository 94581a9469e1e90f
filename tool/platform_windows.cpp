#include "platform.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <io.h>

#include "guard.h"
#include "protocol/trace_lines.h"
#include "session.h"
#include "windows_text.h"

namespace kavro::tool {

const char *const kPortHelp = "serial port of the unit: COM3, or \\\\.\\COM12";
const char *const kSimFaultHelp = "a fault for the built-in simulated unit of the Linux tool; "
                                  "on Windows there is none";
const char *const kAllPortsHelp = "also the remembered ports of adapters not plugged in";
const char *const kNoPortHelp = "Name the unit's port with --port COM3 ('kavro ports' lists "
                                "them); on Windows there is no built-in simulated unit.";

namespace {

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
    if (TakeSoftInterrupt(128 + 2)) return TRUE;
    EndOnInterrupt(128 + 2);
  case CTRL_BREAK_EVENT: EndOnInterrupt(128 + 2); // as SIGINT
  default: EndOnInterrupt(128 + 15);              // closed, logoff, shutdown: as SIGTERM
  }
}

} // namespace

bool GuardStandardDescriptors() {
  // A port is a handle, never a C descriptor: only the output matters here.
  // A stream the program was started without writes to the null device.
  bool out_open = true;
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  FILE *streams[] = {stdin, stdout, stderr};
  for (int i = 0; i < 3; ++i) {
    const HANDLE h = GetStdHandle(ids[i]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE) continue;
    if (i == 1) out_open = false;
    if (!std::freopen("NUL", i == 0 ? "r" : "w", streams[i])) continue;
  }
  return out_open;
}

void HandleInterrupts() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

struct BuiltInUnit {};

void BuiltInUnitDeleter::operator()(BuiltInUnit *unit) const { delete unit; }

BuiltInUnitPtr StartBuiltInUnit(const Settings &, uint8_t, uint32_t, bool, std::string &) {
  throw UsageError{"no --port given: name the unit's port, e.g. --port COM3 ('kavro ports' "
                   "lists them); on Windows there is no built-in simulated unit"};
}

void ClearOpenFailure() {
  SetLastError(0);
  errno = 0;
}

std::string OpenFailureText(const std::string &path) {
  const DWORD err = GetLastError();
  const std::string why = path + ": ";
  switch (err) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND: return why + "no such port (see 'kavro ports' for the ports present)";
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION: return why + "busy: another program holds the port";
  case 0: return why + "the port could not be configured";
  default: return why + windows_text::SystemText(err);
  }
}

std::string LineIdentity(const std::string &path) {
  // A COM name resolves while its device is there: an unplugged adapter
  // takes its name with it. The target tells a new device on the name.
  std::string name = path;
  if (name.compare(0, 4, "\\\\.\\") == 0) name = name.substr(4);
  wchar_t target[1024];
  if (QueryDosDeviceW(windows_text::Wide(name).c_str(), target, sizeof target / sizeof target[0]) ==
      0)
    return std::string();
  return windows_text::Utf8(target);
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

std::string LocalTimeOfDay() { return protocol::ClockText(std::chrono::system_clock::now()); }

void WriteErrorDirect(const char *text, size_t size) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(size), &written, nullptr);
}

} // namespace kavro::tool
