#include "log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform.h"

namespace kavrod::log {
namespace {

std::atomic<Level> g_level{Level::Info};
std::atomic<Format> g_format{Format::Auto};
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

// stderr is the journal's stream: JOURNAL_STREAM names its device and
// inode, and a stderr redirected elsewhere no longer matches them.
bool StderrIsJournal() {
#ifdef _WIN32
  return false;
#else
  const char *stream = std::getenv("JOURNAL_STREAM");
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  struct stat st {};
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2 ||
      fstat(STDERR_FILENO, &st) != 0)
    return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
#endif
}

bool StderrIsTerminal() {
#ifdef _WIN32
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

// Decided once: stderr stays where it was at the start.
bool ToJournal() {
  static const bool journal = StderrIsJournal();
  return journal;
}

bool ToTerminal() {
  static const bool terminal = !ToJournal() && StderrIsTerminal();
  return terminal;
}

std::string Stamp(std::chrono::system_clock::time_point now, char date_time_sep, const char *zone) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = platform::UtcTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d.%03ld%s", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, date_time_sep, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                zone);
  return buf;
}

std::string Dump(const nlohmann::json &j) {
  // Replacement characters instead of an exception for bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text that reads as one word: printable ASCII without quote, backslash,
// equals sign or space. Anything else is written as a JSON string, so that
// a line stays one line and a value cannot pass for another field.
bool Bare(const std::string &v) {
  if (v.empty()) return false;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '=') return false;
  }
  return true;
}

std::string Word(const std::string &v) { return Bare(v) ? v : Dump(nlohmann::json(v)); }

// key=value, a nested object or list as one field per member
// (units[0].name=CardReader1).
void PutField(std::string &line, const std::string &key, const nlohmann::json &v) {
  if (v.is_object() && !v.empty()) {
    for (const auto &[k, item] : v.items())
      PutField(line, key + "." + k, item);
    return;
  }
  if (v.is_array() && !v.empty()) {
    for (size_t i = 0; i < v.size(); ++i)
      PutField(line, key + "[" + std::to_string(i) + "]", v[i]);
    return;
  }
  line += ' ';
  line += Word(key);
  line += '=';
  line += v.is_string() ? Word(v.get_ref<const std::string &>()) : Dump(v);
}

std::string TextLine(std::chrono::system_clock::time_point now, Level level, const std::string &msg,
                     const nlohmann::json &fields) {
  std::string line = Stamp(now, ' ', "") + " " + Name(level) + " ";
  // The message as it is, unless it could break the line.
  const bool plain = std::none_of(msg.begin(), msg.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  line += plain ? msg : Dump(nlohmann::json(msg));
  if (fields.is_object())
    for (const auto &[k, v] : fields.items())
      PutField(line, k, v);
  return line;
}

} // namespace

std::string Timestamp() { return Stamp(std::chrono::system_clock::now(), 'T', "Z"); }

void SetLevel(Level level) { g_level = level; }

void SetFormat(Format format) { g_format = format; }

bool ParseFormat(const std::string &text, Format &format) {
  static const std::pair<const char *, Format> kNames[] = {
      {"auto", Format::Auto}, {"text", Format::Text}, {"json", Format::Json}};
  for (const auto &[name, f] : kNames)
    if (text == name) {
      format = f;
      return true;
    }
  return false;
}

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
  const auto now = std::chrono::system_clock::now();
  const std::lock_guard<std::mutex> lock(g_mutex);
  std::FILE *out = g_out != nullptr ? g_out : stderr;
  const bool journal = out == stderr && ToJournal();
  const Format format = g_format.load();
  const bool text =
      format == Format::Text || (format == Format::Auto && out == stderr && ToTerminal());
  std::string line;
  if (journal) line = "<" + std::to_string(Priority(level)) + ">";
  if (text) {
    line += TextLine(now, level, msg, fields);
  } else {
    nlohmann::json entry = {{"ts", Stamp(now, 'T', "Z")}, {"level", Name(level)}, {"msg", msg}};
    if (fields.is_object())
      for (const auto &[k, v] : fields.items())
        entry[k] = v;
    line += Dump(entry);
  }
  line += '\n';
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
