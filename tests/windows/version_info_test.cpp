// Reads Kavro_DLL.dll's version resource as Explorer and installers do,
// through GetFileVersionInfoA and VerQueryValueA, and checks it against the
// build's version (KAVRO_FILE_VERSION) and against the version text that the
// DLL itself hands out ("Kavro_DLL_V3.05" is file version 3.5.x.x).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Kavro_DLL.h"
#include "tally.h"

namespace {

using kavro::wintest::Check;

std::string Dotted(DWORD ms, DWORD ls) {
  return std::to_string(HIWORD(ms)) + "." + std::to_string(LOWORD(ms)) + "." +
         std::to_string(HIWORD(ls)) + "." + std::to_string(LOWORD(ls));
}

// One string of the resource's U.S. English, Unicode table; "" when missing.
std::string Text(std::vector<char> &info, const char *name) {
  const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
  char *value = nullptr;
  UINT len = 0;
  if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void **>(&value), &len) ||
      value == nullptr)
    return "";
  return std::string(value);
}

} // namespace

int main() {
  const char *const dll = "Kavro_DLL.dll";
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll, &ignored);
  Check(size > 0, "the DLL has a version resource");
  if (size == 0) return 1;
  std::vector<char> info(size);
  Check(GetFileVersionInfoA(dll, 0, size, info.data()) != 0, "GetFileVersionInfoA");

  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT fixed_len = 0;
  Check(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &fixed_len) &&
            fixed != nullptr && fixed_len >= sizeof *fixed,
        "the fixed part");
  if (fixed == nullptr) return 1;
  Check(fixed->dwSignature == 0xFEEF04BD, "fixed part signature");
  const std::string file_version = Dotted(fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  const std::string product_version = Dotted(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
  Check(file_version == KAVRO_FILE_VERSION, "file version " + file_version);
  Check(product_version == KAVRO_FILE_VERSION, "product version " + product_version);
  Check(fixed->dwFileType == VFT_DLL, "file type DLL");
  Check(fixed->dwFileOS == VOS_NT_WINDOWS32, "file OS");
  Check((fixed->dwFileFlags & fixed->dwFileFlagsMask & (VS_FF_DEBUG | VS_FF_PRERELEASE)) == 0,
        "no debug or pre-release flag");

  // The strings that the Details tab shows.
  Check(Text(info, "FileVersion") == KAVRO_FILE_VERSION,
        "FileVersion " + Text(info, "FileVersion"));
  Check(Text(info, "ProductVersion") == KAVRO_FILE_VERSION,
        "ProductVersion " + Text(info, "ProductVersion"));
  Check(Text(info, "OriginalFilename") == "Kavro_DLL.dll",
        "OriginalFilename " + Text(info, "OriginalFilename"));
  Check(Text(info, "ProductName") == "Kavro_DLL", "ProductName " + Text(info, "ProductName"));
  const std::string copyright = Text(info, "LegalCopyright");
  Check(copyright.rfind("Copyright", 0) == 0 && copyright.find("MIT License") != std::string::npos,
        "LegalCopyright " + copyright);
  // The description names the DLL's bitness, which is this program's.
  const std::string description = Text(info, "FileDescription");
  const char *bits = sizeof(void *) == 8 ? "(64-bit)" : "(32-bit)";
  Check(description.find(bits) != std::string::npos, "FileDescription " + description);

  // The version text the DLL hands out tells the same version: "_V3.05" is
  // major 3, minor 5.
  HMODULE module = LoadLibraryA(dll);
  Check(module != nullptr, "LoadLibraryA");
  if (module != nullptr) {
    auto get_version = reinterpret_cast<decltype(&Kavro_GetSysVerion)>(
        reinterpret_cast<void *>(GetProcAddress(module, "Kavro_GetSysVerion")));
    char text[KV_VERSION_SIZE] = {};
    Check(get_version != nullptr && get_version(nullptr, text) == KV_OK, "Kavro_GetSysVerion");
    unsigned major = 0, minor = 0;
    const char *v = std::strstr(text, "_V");
    Check(v != nullptr && std::sscanf(v, "_V%u.%u", &major, &minor) == 2,
          std::string("version text ") + text);
    Check(HIWORD(fixed->dwFileVersionMS) == major && LOWORD(fixed->dwFileVersionMS) == minor,
          std::string("file version ") + file_version + " against the text " + text);
  }

  return kavro::wintest::Tally();
}
