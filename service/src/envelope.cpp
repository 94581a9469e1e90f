/*
 * Turns a client's text into a Command or a Refusal, and builds the JSON the service sends back.
 * ParseCommandMessage runs the bounded parse, makes sure there is a header object, and hands
 * header and payload to ReadCommand, which can also be called with JSON parsed elsewhere. Outgoing
 * messages take two steps: an envelope function builds the JSON, then MessageText turns it into
 * text. No state is kept between calls.
 */
#include "envelope.h"

namespace kavrod {
namespace {

using nlohmann::json;

constexpr char kVersion[] = "2.0";
constexpr size_t kMaxNameLength = 128;

struct TooDeep {};

} // namespace

JsonProblem ParseJsonMessage(std::string_view text, json &out) {
  if (text.size() > kMaxMessageBytes) return JsonProblem::TooLarge;
  try {
    // Throwing is what ends the parse here: returning false from the callback would only discard
    // the value and let the parser go on through the rest of the text.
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
  // The order matters: contains finds keys only in an object, and indexing a missing key would
  // insert a null.
  if (!j.is_object() || !j.contains("header") || !j["header"].is_object())
    return Refusal{ack::kInvalidMessage, "the message needs a header object"};
  const auto payload = j.find("payload");
  return ReadCommand(j["header"], payload == j.end() ? nullptr : &*payload);
}

std::variant<Command, Refusal> ReadCommand(const json &h, const json *payload) {
  Refusal r{ack::kInvalidMessage, ""};
  // Name and requestId are picked up before any check, so each refusal below can echo whatever was
  // readable. A field left null was missing or of the wrong type.
  if (h.contains("name") && h["name"].is_string()) r.name = h["name"];
  if (h.contains("requestId") && h["requestId"].is_number_integer()) r.request_id = h["requestId"];

  if (!h.contains("type") || !h["type"].is_string()) {
    r.description = "header.type is missing";
    return r;
  }
  if (h["type"] != "command") {
    r.description = "a client sends only messages of type command";
    return r;
  }
  // The null test comes first because get_ref throws on a value that is not a string. The length
  // counts bytes, not characters.
  if (r.name.is_null() || r.name.get_ref<const std::string &>().empty() ||
      r.name.get_ref<const std::string &>().size() > kMaxNameLength) {
    r.description = "header.name must be a command name";
    return r;
  }
  if (r.request_id.is_null()) {
    r.description = "header.requestId must be an integer";
    return r;
  }
  // The parser stores a negative number as signed, so -3 stops at the first test, before
  // get<uint64_t> could wrap it to a huge value. The upper bound keeps the int64_t conversion at
  // the end exact.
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
    // The limit, 86400000, fits in uint32_t, so the narrowing below loses nothing. A negative,
    // fractional or quoted number is refused; 0 passes.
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
                         const std::string &description) {
  json header = {{"type", "acknowledge"},
                 {"name", name},
                 {"requestId", request_id},
                 {"version", kVersion},
                 {"status", status ? json(status) : json(nullptr)}};
  if (status && !description.empty()) header["errorDescription"] = description;
  return {{"header", std::move(header)}, {"payload", json::object()}};
}

json CompletionEnvelope(const std::string &name, int64_t request_id, const Completion &c) {
  json payload = {{"completionCode", c.code}};
  if (c.code != code::kSuccess)
    payload["errorDescription"] = c.description.empty() ? c.code : c.description;
  // Merged last, so a payload field named completionCode or errorDescription replaces the value
  // set above.
  for (const auto &[k, v] : c.payload.items())
    payload[k] = v;
  return {
      {"header",
       {{"type", "completion"}, {"name", name}, {"requestId", request_id}, {"version", kVersion}}},
      {"payload", std::move(payload)}};
}

json EventEnvelope(const std::string &name, json payload) {
  return {{"header", {{"type", "unsolicited"}, {"name", name}, {"version", kVersion}}},
          {"payload", std::move(payload)}};
}

std::string MessageText(const json &message) {
  // The default error handler would throw on invalid UTF-8.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string AcknowledgeMessage(const json &name, const json &request_id, const char *status,
                               const std::string &description) {
  return MessageText(AcknowledgeEnvelope(name, request_id, status, description));
}

std::string CompletionMessage(const std::string &name, int64_t request_id, const Completion &c) {
  return MessageText(CompletionEnvelope(name, request_id, c));
}

} // namespace kavrod
