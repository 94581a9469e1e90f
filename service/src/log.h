// One-line structured log entries on stderr (or a file given): for people at
// a terminal, time, level, message and key=value fields; for programs and
// the journal, a JSON object per line. A syslog priority prefix goes first
// when stderr is the journal's stream.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kavrod::log {

enum class Level { Debug, Info, Warning, Error };

// Now in UTC as 2026-12-24T10:00:00.123Z, the log lines' and events' time.
std::string Timestamp();

void SetLevel(Level level);
// Auto: text when the lines go to a terminal, JSON otherwise (the journal,
// a pipe, a file).
enum class Format { Auto, Text, Json };
void SetFormat(Format format);
bool ParseFormat(const std::string &text, Format &format);
// Where the lines go from now on (a Windows service's log file); nullptr:
// stderr. The file stays open.
void SetOutput(std::FILE *out);
bool ParseLevel(const std::string &text, Level &level);
bool Enabled(Level level);

// Writes {"ts":..., "level":..., "msg": msg, ...fields}, or in text
// "2026-12-24 10:00:00.123 level msg key=value ...". Fields must not carry
// secrets: nothing here filters them.
void Write(Level level, const std::string &msg, const nlohmann::json &fields = {});

inline void Debug(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Debug, m, f); }
inline void Info(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Info, m, f); }
inline void Warn(const std::string &m, const nlohmann::json &f = {}) {
  Write(Level::Warning, m, f);
}
inline void Error(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Error, m, f); }

// Lets at most `lines` lines of a kind through in each `period` and counts
// the rest, so that a flood of them cannot fill the disk.
class Throttle {
public:
  Throttle(unsigned lines, std::chrono::steady_clock::duration period)
      : lines_(lines), period_(period) {}
  // True when a line may be written. skipped is then how many were held
  // back since the last one let through: write a summary of them first.
  bool Allow(uint64_t &skipped);

private:
  const unsigned lines_;
  const std::chrono::steady_clock::duration period_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  unsigned in_window_ = 0;
  uint64_t skipped_ = 0;
};

} // namespace kavrod::log
