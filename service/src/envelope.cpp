#include "envelope.h"

namespace kavrod {
namespace {

using nlohmann::json;

constexpr size_t kMaxNameLength = 128;

struct TooDeep {};

} // namespace

JsonProblem ParseJsonMessage(std::string_view text, json &out) {
  if (text.size() > kMaxMessageBytes) return JsonProblem::TooLarge;
  try {
    out = json::parse(text.begin(), text.end(), [](int depth, json::parse_event_t, json &) {
      if (depth > kMaxMessageDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep &) {
    return JsonProblem::TooDeep;
  } catch (const json::exception &) {
    return JsonProblem::NotJson;
  }
  return JsonProblem::None;
}

std::variant<Command, Refusal> ParseCommandMessage(std::string_view text) {
  json j;
  switch (ParseJsonMessage(text, j)) {
  case JsonProblem::None: break;
  case JsonProblem::TooLarge:
    return Refusal{ack::kInvalidMessage, "the message is larger than " +
                                             std::to_string(kMaxMessageBytes / 1024) + " KiB"};
  case JsonProblem::TooDeep:
    return Refusal{ack::kInvalidMessage,
                   "the message nests deeper than " + std::to_string(kMaxMessageDepth) + " levels"};
  case JsonProblem::NotJson: return Refusal{ack::kInvalidMessage, "the message is not valid JSON"};
  }
  if (!j.is_object() || !j.contains("header") || !j["header"].is_object())
    return Refusal{ack::kInvalidMessage, "the message needs a header object"};
  const auto payload = j.find("payload");
  return ReadCommand(j["header"], payload == j.end() ? nullptr : &*payload);
}

std::variant<Command, Refusal> ReadCommand(const json &h, const json *payload) {
  Refusal r{ack::kInvalidMessage, ""};
  if (h.contains("name") && h["name"].is_string()) r.name = h["name"];
  if (h.contains("requestId") && h["requestId"].is_number_integer()) r.request_id = h["requestId"];
  const bool has_id = h.contains("requestId") && !h["requestId"].is_null();

  if (!h.contains("type") || !h["type"].is_string()) {
    r.description = "header.type is missing";
    return r;
  }
  if (h["type"] != "command") {
    r.description = "a client sends only messages of type command";
    return r;
  }
  if (r.name.is_null() || r.name.get_ref<const std::string &>().empty() ||
      r.name.get_ref<const std::string &>().size() > kMaxNameLength) {
    r.description = "header.name must be a command name";
    return r;
  }
  // An id that is missing or not an integer is as invalid as 0: the
  // message itself was read, so it is the request id that is refused.
  if (r.request_id.is_null()) {
    r.status = ack::kInvalidRequestId;
    r.description = has_id ? "header.requestId must be an integer" : "header.requestId is missing";
    return r;
  }
  if (!r.request_id.is_number_unsigned() || r.request_id.get<uint64_t>() == 0 ||
      r.request_id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    r.status = ack::kInvalidRequestId;
    r.description = "header.requestId must be a positive integer";
    return r;
  }
  if (h.contains("version") && !h["version"].is_string()) {
    r.description = "header.version must be a string";
    return r;
  }
  Command c;
  if (h.contains("timeout")) {
    const json &t = h["timeout"];
    if (!t.is_number_unsigned() || t.get<uint64_t>() > kMaxTimeoutMs) {
      r.description = "header.timeout must be milliseconds, 0 to " + std::to_string(kMaxTimeoutMs);
      return r;
    }
    c.timeout_ms = t.get<uint32_t>();
  }
  if (payload != nullptr && !payload->is_null()) {
    if (!payload->is_object()) {
      r.description = "payload must be an object";
      return r;
    }
    c.payload = *payload;
  }
  c.name = r.name.get<std::string>();
  c.request_id = r.request_id.get<int64_t>();
  return c;
}

json AcknowledgeEnvelope(const json &name, const json &request_id, const char *status,
                         const std::string &description, const std::string &version) {
  json header = {{"type", "acknowledge"},
                 {"name", name},
                 {"requestId", request_id},
                 {"version", version},
                 {"status", status ? json(status) : json(nullptr)}};
  if (status && !description.empty()) header["errorDescription"] = description;
  return {{"header", std::move(header)}, {"payload", json::object()}};
}

json CompletionEnvelope(const json &name, const json &request_id, const Completion &c,
                        const std::string &version) {
  json header = {{"type", "completion"},
                 {"name", name},
                 {"requestId", request_id},
                 {"version", version},
                 {"completionCode", c.code}};
  if (c.code != code::kSuccess)
    header["errorDescription"] = c.description.empty() ? c.code : c.description;
  json payload = json::object();
  for (const auto &[k, v] : c.payload.items())
    if (k != "completionCode" && k != "errorDescription") payload[k] = v;
  return {{"header", std::move(header)}, {"payload", std::move(payload)}};
}

json EventEnvelope(const std::string &name, json payload, const std::string &version) {
  return {{"header", {{"type", "unsolicited"}, {"name", name}, {"version", version}}},
          {"payload", std::move(payload)}};
}

json ExecutionEventEnvelope(const std::string &name, int64_t request_id, json payload,
                            const std::string &version) {
  return {{"header",
           {{"type", "event"}, {"name", name}, {"requestId", request_id}, {"version", version}}},
          {"payload", std::move(payload)}};
}

std::string MessageText(const json &message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string AcknowledgeMessage(const json &name, const json &request_id, const char *status,
                               const std::string &description, const std::string &version) {
  return MessageText(AcknowledgeEnvelope(name, request_id, status, description, version));
}

std::string CompletionMessage(const json &name, const json &request_id, const Completion &c,
                              const std::string &version) {
  return MessageText(CompletionEnvelope(name, request_id, c, version));
}

std::string ExecutionEventMessage(const std::string &name, int64_t request_id, json payload,
                                  const std::string &version) {
  return MessageText(ExecutionEventEnvelope(name, request_id, std::move(payload), version));
}

} // namespace kavrod
