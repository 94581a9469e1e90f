// The trace text read back as lines, for the programs that show it: one
// string per frame, "TX: 02 30 30", without the line end or the space after
// the last byte; empty lines are left out. And the one form of a trace
// line with its time, for the programs that stamp them. Header-only,
// outside the library.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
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

// The local time of day to the millisecond: "10:02:03.417".
inline std::string ClockText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(at);
  const long ms =
      static_cast<long>(duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min,
                local.tm_sec, ms < 0 ? ms + 1000 : ms);
  return text;
}

// A trace line with the time it was had and the time since its command
// began: "10:02:03.417 +12.5 ms  TX: 02 30 30".
inline std::string StampedLine(std::chrono::system_clock::time_point at,
                               std::chrono::steady_clock::duration since, std::string_view line) {
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " +%.1f ms  ", ms);
  return ClockText(at) + stamp + std::string(line);
}

} // namespace kavro::protocol
