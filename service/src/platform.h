// What the service needs of the operating system, one file per system
// (platform_posix.cpp, platform_win32.cpp): files, time, addresses, the
// reasons a port does not open, and the listening socket's reserve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kavrod::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t; // SOCKET
#else
using NativeSocket = int;
#endif

// Reads at most max bytes of the file at path into out. Returns the
// system's text for a failure, empty on success. On Windows only regular
// files are read (no devices, pipes or folders).
std::string ReadUpTo(const std::string &path, size_t max, std::string &out);

// Whether users other than the file's owner may read it: on Windows,
// whether its access list lets Everyone, Users, Authenticated Users or
// Interactive read it.
bool OthersMayAccess(const std::string &path);

// UTC broken-down time.
std::tm UtcTime(std::time_t t);

// The system's last error, for an open that failed: errno, or GetLastError.
void ClearLastError();
int LastError();

// Why an open of a port failed, from LastError().
enum class OpenFault { NoSuchDevice, PermissionDenied, Busy, NotASerialPort, Other };
struct OpenFailure {
  OpenFault fault;
  std::string system; // the system's own text
  std::string hint;   // what to check, for PermissionDenied
};
OpenFailure ExplainOpen(const std::string &line, int error);

// Whether the device a line names is still there (a hang-up or a silent unit).
bool LineStillThere(const std::string &line);

// A descriptor kept in reserve for when none is left (-1: none needed here),
// and the accept that closes a waiting connection at once.
int ReserveDescriptor();
void ReleaseDescriptor(int fd);
bool AcceptAndClose(NativeSocket listener);

// Gives freed heap memory back to the system, where the allocator keeps it.
void TrimHeap();

} // namespace kavrod::platform
