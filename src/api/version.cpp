#include <cstring>

#include "Kavro_DLL.h"

namespace {
constexpr char kVersionText[] = "Kavro_DLL_V3.05";
static_assert(sizeof kVersionText == KV_VERSION_SIZE, "the version text fills 16 bytes");
} // namespace

extern "C" int KAVRO_CALL Kavro_GetSysVerion(void * /*unused*/, char *version) {
  std::memcpy(version, kVersionText, sizeof kVersionText);
  return KV_OK;
}
