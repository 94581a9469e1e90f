// The trace text read back as lines, for the programs that show it: one
// string per frame, "TX: 02 30 30", without the line end or the space after
// the last byte; empty lines are left out. Header-only, outside the library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kavro::protocol {

inline std::vector<std::string> TraceLines(std::string_view trace) {
  std::vector<std::string> lines;
  while (!trace.empty()) {
    const size_t end = trace.find('\n');
    std::string_view line = trace.substr(0, end);
    trace.remove_prefix(end == std::string_view::npos ? trace.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

} // namespace kavro::protocol
