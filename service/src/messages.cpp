/*
 * Turns a client's text into a Command or a Refusal, and builds the acknowledges, completions and
 * events sent back. OnText parses, enters the request id in the pending set, then passes the
 * command to the service or, when the channel has no unit, to Publish. The id stays pending until
 * its completion is sent or the service's queue refuses it. The set and its mutex are shared with
 * the completion callback, which can therefore run after the Channel is gone.
 */
#include "messages.h"

namespace kavrod {
namespace {

using nlohmann::json;

constexpr char kVersion[] = "2.0";
// The parser's depth counts the enclosing containers, from 0 for the outermost value. A number
// inside 17 nested arrays is seen at depth 17 and ends the parse.
constexpr int kMaxDepth = 16;
constexpr size_t kMaxNameLength = 128;

// Not derived from json::exception, so that excessive nesting gets its own catch and its own
// description.
struct TooDeep {};

// Bytes that are not valid UTF-8 are replaced; the default handler would throw while a reply is
// being built.
std::string Dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

} // namespace

std::variant<Command, Refusal> ParseCommandMessage(std::string_view text) {
  if (text.size() > kMaxMessageBytes)
    return Refusal{ack::kInvalidMessage, "the message is larger than 64 KiB"};
  json j;
  try {
    // Throwing stops the parse at once. Returning false would just discard the value and read on.
    j = json::parse(text.begin(), text.end(), [](int depth, json::parse_event_t, json &) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep &) {
    return Refusal{ack::kInvalidMessage, "the message nests deeper than 16 levels"};
  } catch (const json::exception &) {
    return Refusal{ack::kInvalidMessage, "the message is not valid JSON"};
  }
  if (!j.is_object() || !j.contains("header") || !j["header"].is_object())
    return Refusal{ack::kInvalidMessage, "the message needs a header object"};
  const json &h = j["header"];
  // Filled with the name and id before the header's other checks, so that a later refusal can echo
  // what was readable.
  Refusal r{ack::kInvalidMessage, ""};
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
  // The null test comes first: get_ref to a string throws on a null name, which is what a missing
  // or non-string one leaves.
  if (r.name.is_null() || r.name.get_ref<const std::string &>().empty() ||
      r.name.get_ref<const std::string &>().size() > kMaxNameLength) {
    r.description = "header.name must be a command name";
    return r;
  }
  if (r.request_id.is_null()) {
    r.description = "header.requestId must be an integer";
    return r;
  }
  // The parser stores non-negative integers as unsigned, so -5 fails the first test. The upper
  // bound lets the id fit the int64_t it becomes below: 9223372036854775808 is refused. A fraction
  // such as 1.5 was never copied to r and got the previous refusal.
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
    // The limit, 86400000, fits in 32 bits, so the conversion loses nothing.
    c.timeout_ms = t.get<uint32_t>();
  }
  // A null payload is treated like an absent one: the command keeps its default.
  if (j.contains("payload") && !j["payload"].is_null()) {
    if (!j["payload"].is_object()) {
      r.description = "payload must be an object";
      return r;
    }
    c.payload = j["payload"];
  }
  c.name = r.name.get<std::string>();
  c.request_id = r.request_id.get<int64_t>();
  return c;
}

std::string AcknowledgeMessage(const json &name, const json &request_id, const char *status,
                               const std::string &description) {
  // A null status means the command was accepted. It is written as JSON null, and any description
  // is then left out.
  json header = {{"type", "acknowledge"},
                 {"name", name},
                 {"requestId", request_id},
                 {"version", kVersion},
                 {"status", status ? json(status) : json(nullptr)}};
  if (status && !description.empty()) header["errorDescription"] = description;
  return Dump({{"header", header}, {"payload", json::object()}});
}

std::string CompletionMessage(const std::string &name, int64_t request_id, const Completion &c) {
  json payload = {{"completionCode", c.code}};
  if (c.code != code::kSuccess)
    payload["errorDescription"] = c.description.empty() ? c.code : c.description;
  // Copied last, so a field named completionCode or errorDescription in the command's own payload
  // replaces the one set above.
  for (const auto &[k, v] : c.payload.items())
    payload[k] = v;
  return Dump(
      {{"header",
        {{"type", "completion"}, {"name", name}, {"requestId", request_id}, {"version", kVersion}}},
       {"payload", payload}});
}

std::string StatusChangedEvent(const UnitSnapshot &s) {
  return Dump(
      {{"header",
        {{"type", "unsolicited"}, {"name", "Common.StatusChangedEvent"}, {"version", kVersion}}},
       {"payload", StatusFields(s)}});
}

Channel::Channel(Service &service, std::string unit, std::string base_uri, Sender send)
    : service_(service), unit_(std::move(unit)), base_uri_(std::move(base_uri)),
      send_(std::move(send)) {}

size_t Channel::Pending() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->pending.size();
}

void Channel::OnBinary() {
  send_(AcknowledgeMessage(nullptr, nullptr, ack::kInvalidMessage,
                           "messages are JSON text, not binary"));
}

void Channel::OnText(std::string_view text) {
  auto parsed = ParseCommandMessage(text);
  if (auto *r = std::get_if<Refusal>(&parsed)) {
    send_(AcknowledgeMessage(r->name, r->request_id, r->status, r->description));
    return;
  }
  Command command = std::move(std::get<Command>(parsed));
  const int64_t id = command.request_id;
  const std::string name = command.name;
  {
    // The duplicate test, the limit and the insert share one lock, so two messages with the same
    // id cannot both pass. The refusals are sent while it is held, so send must not call back into
    // anything that takes this mutex, such as Pending.
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->pending.count(id)) {
      send_(AcknowledgeMessage(name, id, ack::kInvalidRequestId,
                               "requestId " + std::to_string(id) + " is still pending"));
      return;
    }
    if (shared_->pending.size() >= kMaxPendingPerClient) {
      send_(AcknowledgeMessage(name, id, ack::kTooManyRequests,
                               "this client has too many commands pending"));
      return;
    }
    shared_->pending.insert(id);
  }
  if (unit_.empty()) {
    Publish(command);
    return;
  }
  // Holds name by reference and this by pointer, so it must run before OnText returns. The
  // completion callback below has copies instead.
  const auto accepted = [this, &name, id] { send_(AcknowledgeMessage(name, id, nullptr, "")); };
  // The handler may outlive this Channel: it keeps only what it needs.
  // The id is freed and the completion sent under one lock, so that a
  // command reusing the id is answered only after this completion.
  auto done = [shared = shared_, send = send_, name, id](Completion c) {
    const std::string text = CompletionMessage(name, id, c);
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->pending.erase(id);
    send(text);
  };
  if (service_.Submit(unit_, std::move(command), accepted, std::move(done)) ==
      Acceptance::TooManyRequests) {
    {
      // Freed before the refusal goes out: a client that retries at once with the same id is not
      // told it is still pending.
      const std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->pending.erase(id);
    }
    send_(AcknowledgeMessage(name, id, ack::kTooManyRequests, "the unit's port queue is full"));
  }
}

// Answers within the call, acknowledge first. As in OnText's callback, the id is freed and the
// completion sent under one lock.
void Channel::Publish(const Command &command) {
  send_(AcknowledgeMessage(command.name, command.request_id, nullptr, ""));
  Completion c;
  if (command.name == kGetServices) {
    c.code = code::kSuccess;
    json services = json::array();
    for (const std::string &u : service_.UnitNames())
      services.push_back({{"serviceURI", base_uri_ + u}});
    c.payload = {{"vendorName", kVendorName}, {"services", services}};
  } else {
    c.code = code::kUnsupported;
    c.description = "the publisher takes " + std::string(kGetServices);
  }
  const std::string text = CompletionMessage(command.name, command.request_id, c);
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  shared_->pending.erase(command.request_id);
  send_(text);
}

} // namespace kavrod
