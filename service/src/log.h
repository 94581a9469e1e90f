// One-line structured log entries on stderr: a JSON object per line, with a
// syslog priority prefix when stderr goes to the journal.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kavrod::log {

enum class Level { Debug, Info, Warning, Error };

void SetLevel(Level level);
bool ParseLevel(const std::string &text, Level &level);
bool Enabled(Level level);

// Writes {"ts":..., "level":..., "msg": msg, ...fields}. Fields must not
// carry secrets: nothing here filters them.
void Write(Level level, const std::string &msg, const nlohmann::json &fields = {});

inline void Debug(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Debug, m, f); }
inline void Info(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Info, m, f); }
inline void Warn(const std::string &m, const nlohmann::json &f = {}) {
  Write(Level::Warning, m, f);
}
inline void Error(const std::string &m, const nlohmann::json &f = {}) { Write(Level::Error, m, f); }

} // namespace kavrod::log
