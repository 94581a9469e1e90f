#include "metrics.h"

#include <sstream>

#include "service.h"

namespace kavrod {
namespace {

// Label values: backslash, double quote and newline escaped.
std::string Label(const std::string &v) {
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
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++h.buckets[i];
  ++h.count;
  h.sum += seconds;
}

void Metrics::RequestRejected(const std::string &reason) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ++rejected_[reason];
}

std::string Metrics::Render(const std::vector<UnitSnapshot> &units) const {
  std::ostringstream o;
  o.precision(9);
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
  o << "# HELP kavrod_clients Connected WebSocket clients.\n# TYPE kavrod_clients gauge\n"
    << "kavrod_clients " << clients_.load() << "\n";
  o << "# HELP kavrod_clients_dropped_total Clients dropped for not reading their messages.\n"
       "# TYPE kavrod_clients_dropped_total counter\n"
    << "kavrod_clients_dropped_total " << dropped_.load() << "\n";
  o << "# HELP kavrod_requests_rejected_total HTTP requests refused, by reason.\n"
       "# TYPE kavrod_requests_rejected_total counter\n";
  for (const auto &[reason, n] : rejected_)
    o << "kavrod_requests_rejected_total{reason=\"" << Label(reason) << "\"} " << n << "\n";
  return o.str();
}

} // namespace kavrod
