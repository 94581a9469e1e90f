// The message envelope: {"header": {...}, "payload": {...}}. Parses command
// messages, builds acknowledges, completions and events, and runs one
// client's conversation with a unit service or the publisher.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "service.h"

namespace kavrod {

inline constexpr size_t kMaxMessageBytes = 64 * 1024;
inline constexpr size_t kMaxPendingPerClient = 256;
inline constexpr uint32_t kMaxTimeoutMs = 24u * 3600 * 1000;

// Acknowledge statuses.
namespace ack {
inline constexpr char kInvalidMessage[] = "invalidMessage";
inline constexpr char kInvalidRequestId[] = "invalidRequestID";
inline constexpr char kTooManyRequests[] = "tooManyRequests";
} // namespace ack

// Why a message is refused, and what of it can be echoed back.
struct Refusal {
  const char *status;
  std::string description;
  nlohmann::json name = nullptr;       // the header's name, when a string
  nlohmann::json request_id = nullptr; // the header's requestId, when an integer
};

std::variant<Command, Refusal> ParseCommandMessage(std::string_view text);

std::string AcknowledgeMessage(const nlohmann::json &name, const nlohmann::json &request_id,
                               const char *status, const std::string &description);
std::string CompletionMessage(const std::string &name, int64_t request_id, const Completion &c);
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
