#include <cstring>

#include "Kavro_DLL.h"

namespace {
// KAVRO_VERSION_TEXT comes from the build, made from the project version.
constexpr char kVersionText[] = KAVRO_VERSION_TEXT;
static_assert(sizeof kVersionText == KV_VERSION_SIZE, "the version text fills 16 bytes");
} // namespace

extern "C" int KAVRO_CALL Kavro_GetSysVerion(void * /*unused*/, char *version) {
  std::memcpy(version, kVersionText, sizeof kVersionText);
  return KV_OK;
}
