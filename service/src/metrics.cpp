/*
 * Counts what the service does and writes the totals as Prometheus text. Recording methods add to
 * maps keyed by label values, under one mutex; the client figures are atomics and need no lock.
 * Render combines these with gauges taken from the snapshots its caller passes, then appends the
 * added sources. A labelled counter has no line until its first event creates the map entry.
 */
#include "metrics.h"

#include <sstream>

#include "Kavro_DLL.h"
#include "profiles.h"
#include "service.h"

namespace kavrod {
namespace {

// Label values: backslash, double quote and newline escaped.
std::string Label(const std::string &v) {
  // A value such as a"b comes out as a\"b, and a line break as a backslash and the letter n, so
  // that a name cannot end its label or its line early.
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

} // namespace

void Metrics::RecordCommand(const std::string &unit, const std::string &name,
                            const std::string &code, double seconds) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++commands_[{unit, name, code}];
  Histogram &h = durations_[unit];
  // Buckets are cumulative, as the format requires: 0.03 s adds one to the 0.05 bucket and to the
  // seven above it. 12 s exceeds the last bound, 10, and shows in count and sum alone.
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++h.buckets[i];
  ++h.count;
  h.sum += seconds;
}

void Metrics::PollFailed(const std::string &unit, const std::string &cause) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++poll_failures_[{unit, cause}];
}

void Metrics::ReopenTried(const std::string &port, bool opened) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // References into the map's pair, so the increments below change the stored totals. A failed try
  // raises the first and leaves the second.
  auto &[tried, succeeded] = reopens_[port];
  ++tried;
  if (opened) ++succeeded;
}

void Metrics::RequestRejected(const std::string &reason) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++rejected_[reason];
}

std::string Metrics::Render(const std::vector<UnitSnapshot> &units) const {
  std::ostringstream o;
  // The default of six digits would write a duration sum of 12345.678 as 12345.7, hiding small
  // increases.
  o.precision(9);
  // Zero-filled, so it reads as an empty string if the call writes nothing.
  char library[KV_VERSION_SIZE] = {};
  Kavro_GetSysVerion(nullptr, library);
  o << "# HELP kavrod_build_info kavrod's version and the library's, as labels.\n"
       "# TYPE kavrod_build_info gauge\n"
    << "kavrod_build_info{version=\"" << Label(KAVRO_PROJECT_VERSION) << "\",library=\""
    << Label(library) << "\"} 1\n";
  // Held to the end of the method, so the maps are read as one consistent state. Sources run under
  // it too: one that calls a locking method of this object, such as PollFailed, would deadlock.
  const std::lock_guard<std::mutex> lock(mutex_);
  o << "# HELP kavrod_commands_total Commands completed, by unit, message name and completion "
       "code.\n# TYPE kavrod_commands_total counter\n";
  for (const auto &[key, n] : commands_)
    o << "kavrod_commands_total{unit=\"" << Label(std::get<0>(key)) << "\",name=\""
      << Label(std::get<1>(key)) << "\",result=\"" << Label(std::get<2>(key)) << "\"} " << n
      << "\n";
  o << "# HELP kavrod_command_duration_seconds Time from acceptance to completion.\n"
       "# TYPE kavrod_command_duration_seconds histogram\n";
  for (const auto &[unit, h] : durations_) {
    const std::string u = Label(unit);
    // The stored buckets are already cumulative, so they are written without adding them up. The
    // +Inf bucket must equal the count and is written from it.
    for (size_t i = 0; i < kBuckets.size(); ++i)
      o << "kavrod_command_duration_seconds_bucket{unit=\"" << u << "\",le=\"" << kBuckets[i]
        << "\"} " << h.buckets[i] << "\n";
    o << "kavrod_command_duration_seconds_bucket{unit=\"" << u << "\",le=\"+Inf\"} " << h.count
      << "\n";
    o << "kavrod_command_duration_seconds_sum{unit=\"" << u << "\"} " << h.sum << "\n";
    o << "kavrod_command_duration_seconds_count{unit=\"" << u << "\"} " << h.count << "\n";
  }
  o << "# HELP kavrod_unit_online 1 while the unit answers on its port.\n"
       "# TYPE kavrod_unit_online gauge\n";
  for (const UnitSnapshot &s : units)
    o << "kavrod_unit_online{unit=\"" << Label(s.name) << "\"} "
      << (s.device == Device::Online ? 1 : 0) << "\n";
  o << "# HELP kavrod_unit_bin_count Cards in the unit's capture bin, as its state says.\n"
       "# TYPE kavrod_unit_bin_count gauge\n";
  // A unit whose state gives no bin count gets no line, which keeps "not known" apart from an
  // empty bin's 0.
  for (const UnitSnapshot &s : units)
    if (s.decoded.bin_count)
      o << "kavrod_unit_bin_count{unit=\"" << Label(s.name) << "\"} " << *s.decoded.bin_count
        << "\n";
  o << "# HELP kavrod_unit_media Where the card is, as the unit's state says: 1 for the state "
       "it is in.\n# TYPE kavrod_unit_media gauge\n";
  for (const UnitSnapshot &s : units) {
    if (!s.decodes_media) continue;
    // One line per possible state, with 1 on the one that matches the decoded media and 0 on the
    // others. If the media matches none of the words, all the lines are 0.
    std::vector<std::string> states = MediaWords();
    states.emplace_back("unknown");
    for (const std::string &state : states)
      o << "kavrod_unit_media{unit=\"" << Label(s.name) << "\",state=\"" << Label(state) << "\"} "
        << (s.decoded.media == state ? 1 : 0) << "\n";
  }
  o << "# HELP kavrod_poll_failures_total Polls of a unit's state that failed, by unit and "
       "cause.\n# TYPE kavrod_poll_failures_total counter\n";
  for (const auto &[key, n] : poll_failures_)
    o << "kavrod_poll_failures_total{unit=\"" << Label(key.first) << "\",cause=\""
      << Label(key.second) << "\"} " << n << "\n";
  o << "# HELP kavrod_port_reopen_attempts_total Opens of a closed port tried after the first.\n"
       "# TYPE kavrod_port_reopen_attempts_total counter\n";
  // The same map is walked twice, because the format wants a metric's lines together under its own
  // TYPE line.
  for (const auto &[port, n] : reopens_)
    o << "kavrod_port_reopen_attempts_total{port=\"" << Label(port) << "\"} " << n.first << "\n";
  o << "# HELP kavrod_port_reopens_total Reopens of a closed port that succeeded.\n"
       "# TYPE kavrod_port_reopens_total counter\n";
  for (const auto &[port, n] : reopens_)
    o << "kavrod_port_reopens_total{port=\"" << Label(port) << "\"} " << n.second << "\n";
  o << "# HELP kavrod_clients Connected WebSocket clients.\n# TYPE kavrod_clients gauge\n"
    << "kavrod_clients " << clients_.load() << "\n";
  o << "# HELP kavrod_clients_dropped_total Clients dropped for not reading their messages.\n"
       "# TYPE kavrod_clients_dropped_total counter\n"
    << "kavrod_clients_dropped_total " << dropped_.load() << "\n";
  o << "# HELP kavrod_requests_rejected_total HTTP requests refused, by reason.\n"
       "# TYPE kavrod_requests_rejected_total counter\n";
  for (const auto &[reason, n] : rejected_)
    o << "kavrod_requests_rejected_total{reason=\"" << Label(reason) << "\"} " << n << "\n";
  // Appended as returned, so a source supplies its own HELP and TYPE lines, escaping and final
  // newline.
  for (const auto &source : sources_)
    o << source();
  return o.str();
}

} // namespace kavrod
