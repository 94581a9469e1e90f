#include "log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform.h"

namespace kavrod::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::mutex g_mutex;
std::FILE *g_out = nullptr; // nullptr: stderr

const char *Name(Level l) {
  switch (l) {
  case Level::Debug: return "debug";
  case Level::Info: return "info";
  case Level::Warning: return "warning";
  case Level::Error: return "error";
  }
  return "info";
}

// sd-daemon priorities: the journal reads "<N>" at the start of a line.
int Priority(Level l) {
  switch (l) {
  case Level::Debug: return 7;
  case Level::Info: return 6;
  case Level::Warning: return 4;
  case Level::Error: return 3;
  }
  return 6;
}

bool ToJournal() {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  return journal;
}

} // namespace

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = platform::UtcTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

void SetLevel(Level level) { g_level = level; }

void SetOutput(std::FILE *out) {
  const std::lock_guard<std::mutex> lock(g_mutex);
  g_out = out;
}

bool ParseLevel(const std::string &text, Level &level) {
  for (Level l : {Level::Debug, Level::Info, Level::Warning, Level::Error})
    if (text == Name(l)) {
      level = l;
      return true;
    }
  return false;
}

bool Enabled(Level level) { return level >= g_level.load(); }

void Write(Level level, const std::string &msg, const nlohmann::json &fields) {
  if (!Enabled(level)) return;
  nlohmann::json entry = {{"ts", Timestamp()}, {"level", Name(level)}, {"msg", msg}};
  if (fields.is_object())
    for (const auto &[k, v] : fields.items())
      entry[k] = v;
  // Replacement characters instead of an exception for bytes that are not UTF-8.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (ToJournal()) line = "<" + std::to_string(Priority(level)) + ">" + line;
  line += '\n';
  const std::lock_guard<std::mutex> lock(g_mutex);
  std::FILE *out = g_out != nullptr ? g_out : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

bool Throttle::Allow(uint64_t &skipped) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(mutex_);
  if (in_window_ == 0 || now - window_start_ >= period_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= lines_) {
    ++skipped_;
    return false;
  }
  ++in_window_;
  skipped = skipped_;
  skipped_ = 0;
  return true;
}

} // namespace kavrod::log
