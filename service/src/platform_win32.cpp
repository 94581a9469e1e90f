#include "platform.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <algorithm>
#include <string>

#include "windows_text.h"

namespace kavrod::platform {

using kavro::windows_text::SystemText;
using kavro::windows_text::Wide;

std::string ReadUpTo(const std::string &path, size_t max, std::string &out) {
  const HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SystemText(GetLastError());
  // A device (COM3, CON, NUL) or a pipe is no file of settings.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return "not a regular file";
  }
  out.assign(max, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - got, 1 << 20));
    DWORD n = 0;
    if (!ReadFile(h, out.data() + got, want, &n, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(h);
      return SystemText(error);
    }
    if (n == 0) break;
    got += n;
  }
  CloseHandle(h);
  out.resize(got);
  return "";
}

// Others, as the file's group and world bits are on Linux: an allowing
// entry of the file's access list that lets a broad group read it (Everyone,
// Users, Authenticated Users, Interactive), or no list at all. The entries
// are read one by one: what applies to each account is the system's to say,
// and only these groups matter for the warning.
bool OthersMayAccess(const std::string &path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool others = dacl == nullptr;
  const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid,
                                       WinInteractiveSid};
  const ACCESS_MASK read = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; !others && dacl != nullptr && i < dacl->AceCount; ++i) {
    void *ace = nullptr;
    if (!GetAce(dacl, i, &ace)) break;
    const auto *header = static_cast<const ACE_HEADER *>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
      continue;
    const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
    if ((allowed->Mask & read) == 0) continue;
    PSID sid = const_cast<DWORD *>(&allowed->SidStart);
    for (const WELL_KNOWN_SID_TYPE type : broad)
      if (IsWellKnownSid(sid, type)) others = true;
  }
  LocalFree(sd);
  return others;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

void ClearLastError() { SetLastError(0); }
int LastError() { return static_cast<int>(GetLastError()); }

OpenFailure ExplainOpen(const std::string &, int error) {
  const DWORD e = static_cast<DWORD>(error);
  const std::string system = e != 0 ? SystemText(e) : "no reason given";
  switch (e) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_NAME:
  case ERROR_BAD_UNIT: return {OpenFault::NoSuchDevice, system, ""};
  // A serial port another program holds opens with "access denied".
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_BUSY: return {OpenFault::Busy, system, ""};
  case ERROR_INVALID_FUNCTION:
  case ERROR_NOT_SUPPORTED:
  case ERROR_INVALID_HANDLE: return {OpenFault::NotASerialPort, system, ""};
  default: return {OpenFault::Other, system, ""};
  }
}

// A COM port is a name in the system's device table: one gone (a USB
// adapter pulled) is no longer listed there. Other names are taken as there.
bool LineStillThere(const std::string &line) {
  std::string name = line;
  if (name.rfind("\\\\.\\", 0) == 0) name = name.substr(4);
  if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0))
    return true;
  char target[1024];
  return QueryDosDeviceA(name.c_str(), target, sizeof target) != 0 ||
         GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// Sockets are no descriptors of the C runtime here: nothing to keep in reserve.
int ReserveDescriptor() { return -1; }
void ReleaseDescriptor(int) {}

bool AcceptAndClose(NativeSocket listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return false;
  ::closesocket(s);
  return true;
}

void TrimHeap() {}

} // namespace kavrod::platform
