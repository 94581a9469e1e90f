#include "files.h"

#include "platform.h"

namespace kavrod {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = kKiB * kKiB;

std::string Size(size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

} // namespace

std::string ReadBoundedFile(const std::string &path, size_t limit, const std::string &what,
                            std::string &text) {
  const std::string name = "the " + what + " " + path;
  std::string out;
  if (const std::string error = platform::ReadUpTo(path, limit + 1, out); !error.empty())
    return "cannot read " + name + ": " + error;
  const size_t got = out.size();
  if (got > limit) return name + " is larger than " + Size(limit);
  text = std::move(out);
  return "";
}

bool OthersMayAccess(const std::string &path) { return platform::OthersMayAccess(path); }

} // namespace kavrod
