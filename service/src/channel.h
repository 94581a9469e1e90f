// One client's conversation with a unit service or the publisher, in the
// envelopes of envelope.h.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "envelope.h"
#include "message_table.h"
#include "service.h"

namespace kavrod {

inline constexpr size_t kMaxPendingPerClient = 256;

inline constexpr char kGetServices[] = "ServicePublisher.GetServices";
inline constexpr char kVendorName[] = "Kavro";

// One client connection's requests, whatever carries the messages. send
// must be safe to call from any thread and keep the order of its calls.
class Channel {
public:
  using Sender = std::function<void(std::string)>;
  // unit: the unit service's unit, or empty for the publisher, whose
  // service URIs start with base_uri ("ws://host:port/xfs4iot/v1.0/").
  Channel(Service &service, std::string unit, std::string base_uri, Sender send);

  // The connection is gone: its waits for a card end (Service::Abandon).
  // Also on destruction.
  void Close();
  ~Channel();
  Channel(const Channel &) = delete;
  Channel &operator=(const Channel &) = delete;

  void OnText(std::string_view text);
  void OnBinary();
  size_t Pending() const;
  // The version this connection takes an event in.
  std::string EventVersion(const std::string &name) const;

private:
  // The pending request ids, each with the number of its submission, so
  // that nothing of an earlier command goes out under a reused id.
  struct Shared {
    mutable std::mutex mutex;
    std::map<int64_t, uint64_t> pending;
    uint64_t submissions = 0;
    VersionChoice versions;       // commands', set by Common.SetVersions
    VersionChoice event_versions; // events', the same
  };
  void Publish(const Command &command);
  void SetVersions(const Command &command, const std::string &version);

  Service &service_;
  const std::string unit_;
  const std::string base_uri_;
  const Sender send_;
  const uint64_t client_ = NewClient(); // this connection's commands, for Common.Cancel
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace kavrod
