// The files of service/web/, embedded at build time: served at / by path
// from this table only, never from the file system.
#pragma once

#include <cstddef>
#include <string_view>

namespace kavrod {

struct Asset {
  const char *path; // "index.html", "js/panel.js": relative to web/
  const char *content_type;
  const unsigned char *data;
  size_t size;
};

extern const Asset kAssets[];
extern const size_t kAssetCount;

// The asset at this path (no leading slash), or nullptr.
inline const Asset *FindAsset(std::string_view path) {
  for (size_t i = 0; i < kAssetCount; ++i)
    if (path == kAssets[i].path) return &kAssets[i];
  return nullptr;
}

} // namespace kavrod
