// The message envelope: {"header": {...}, "payload": {...}}, the same for
// every transport. Parses a message within the size and depth limits,
// checks a command's header, and builds the envelopes the service sends:
// acknowledges, completions and events. Their headers are made here only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "service.h"

namespace kavrod {

// Limits on a message from a client, whatever carries it.
inline constexpr size_t kMaxMessageBytes = size_t{64} * 1024;
inline constexpr int kMaxMessageDepth = 16;
inline constexpr uint32_t kMaxTimeoutMs = 24u * 3600 * 1000;

// Acknowledge statuses.
namespace ack {
inline constexpr char kInvalidMessage[] = "invalidMessage";
inline constexpr char kInvalidRequestId[] = "invalidRequestID";
inline constexpr char kTooManyRequests[] = "tooManyRequests";
} // namespace ack

// Why a text is not a JSON message.
enum class JsonProblem { None, TooLarge, TooDeep, NotJson };

// Parses text into out within kMaxMessageBytes and kMaxMessageDepth; the
// nesting is cut short while parsing, so nothing after it walks a deep tree.
JsonProblem ParseJsonMessage(std::string_view text, nlohmann::json &out);

// Why a message is refused, and what of it can be echoed back.
struct Refusal {
  const char *status;
  std::string description;
  nlohmann::json name = nullptr;       // the header's name, when a string
  nlohmann::json request_id = nullptr; // the header's requestId, when an integer
};

// A command from its parsed header and payload (nullptr: none).
std::variant<Command, Refusal> ReadCommand(const nlohmann::json &header,
                                           const nlohmann::json *payload);
// A command message from its text: parsed once, then read as above.
std::variant<Command, Refusal> ParseCommandMessage(std::string_view text);

// The envelopes the service sends, as JSON. status nullptr: accepted.
nlohmann::json AcknowledgeEnvelope(const nlohmann::json &name, const nlohmann::json &request_id,
                                   const char *status, const std::string &description);
nlohmann::json CompletionEnvelope(const std::string &name, int64_t request_id, const Completion &c);
nlohmann::json EventEnvelope(const std::string &name, nlohmann::json payload);

// The text of a message: compact, with invalid UTF-8 replaced.
std::string MessageText(const nlohmann::json &message);

// The same envelopes as text.
std::string AcknowledgeMessage(const nlohmann::json &name, const nlohmann::json &request_id,
                               const char *status, const std::string &description);
std::string CompletionMessage(const std::string &name, int64_t request_id, const Completion &c);

} // namespace kavrod
