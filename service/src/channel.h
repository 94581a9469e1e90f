// One client's conversation with a unit service or the publisher, in the
// envelopes of envelope.h.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "envelope.h"
#include "service.h"

namespace kavrod {

inline constexpr size_t kMaxPendingPerClient = 256;

// A unit's Common.StatusChangedEvent, as text.
std::string StatusChangedEvent(const UnitSnapshot &s);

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

  void OnText(std::string_view text);
  void OnBinary();
  size_t Pending() const;

private:
  struct Shared {
    mutable std::mutex mutex;
    std::set<int64_t> pending;
  };
  void Publish(const Command &command);

  Service &service_;
  const std::string unit_;
  const std::string base_uri_;
  const Sender send_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace kavrod
