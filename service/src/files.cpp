/*
 * Reads small files under a size limit through the platform layer, with ReadTokenFile built on
 * ReadBoundedFile and failures returned as text.
 */
#include "files.h"

#include "platform.h"

namespace kavrod {
namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = kKiB * kKiB;

// Uses the largest unit that divides evenly: 4096 gives "4 KiB", 1500 gives "1500 bytes".
std::string Size(size_t bytes) {
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string Trim(const std::string &s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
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
  // Reached only on success, so a failed read leaves the caller's text as it was.
  text = std::move(out);
  return "";
}

std::string ReadTokenFile(const std::string &path, std::string &token) {
  std::string text;
  if (std::string error = ReadBoundedFile(path, kMaxTokenFileBytes, "token file", text);
      !error.empty())
    return error;
  // Without a newline, find gives npos and substr takes the whole text. Trim also drops the \r of
  // a CRLF line end. A blank first line gives an empty token, whatever follows it.
  token = Trim(text.substr(0, text.find('\n')));
  return "";
}

bool OthersMayAccess(const std::string &path) { return platform::OthersMayAccess(path); }

} // namespace kavrod
