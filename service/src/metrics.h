// Counters for /metrics, in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kavrod {

struct UnitSnapshot;

class Metrics {
public:
  // One finished command: its unit, message name, completion code and the
  // time from acceptance to completion.
  void RecordCommand(const std::string &unit, const std::string &name, const std::string &code,
                     double seconds);
  void ClientConnected() { ++clients_; }
  void ClientDisconnected() { --clients_; }
  void ClientDropped() { ++dropped_; }
  void RequestRejected(const std::string &reason);
  long Clients() const { return clients_.load(); }
  // A poll of the unit's state failed, for this reason (a reason:: word).
  void PollFailed(const std::string &unit, const std::string &cause);
  // A port that was closed (lost, or never opened) was tried again.
  void ReopenTried(const std::string &port, bool opened);

  // Adds lines of the text format that Render appends: a front end's own
  // figures. Add them before the server starts.
  void AddSource(std::function<std::string()> source) { sources_.push_back(std::move(source)); }

  std::string Render(const std::vector<UnitSnapshot> &units) const;

private:
  static constexpr std::array<double, 14> kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  struct Histogram {
    std::array<uint64_t, kBuckets.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> commands_;
  std::map<std::string, Histogram> durations_; // by unit
  std::map<std::string, uint64_t> rejected_;
  std::map<std::pair<std::string, std::string>, uint64_t> poll_failures_; // unit, cause
  std::map<std::string, std::pair<uint64_t, uint64_t>> reopens_;          // tried, opened
  std::atomic<long> clients_{0};
  std::atomic<uint64_t> dropped_{0};
  std::vector<std::function<std::string()>> sources_;
};

} // namespace kavrod
