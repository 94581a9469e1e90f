/*
 * Reads one client's messages, turns them into commands and answers them. OnText parses a message,
 * enters its requestId in the pending set and then either answers it at once through Publish, when
 * the channel has no unit, or hands it to Service::Submit with one callback for the
 * acknowledgement and one for the completion. The id leaves the set with the completion, or when
 * Submit refuses. The set and its mutex sit in a shared block, so a late completion can still use
 * them.
 */
#include "channel.h"

namespace kavrod {
using nlohmann::json;

std::string StatusChangedEvent(const UnitSnapshot &s) {
  return MessageText(EventEnvelope("Common.StatusChangedEvent", StatusFields(s)));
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
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->pending.count(id)) {
      send_(AcknowledgeMessage(name, id, ack::kInvalidRequestId,
                               "requestId " + std::to_string(id) + " is still pending"));
      return;
    }
    // Checked after the duplicate test, so a repeated id is refused as such even when the set is
    // full. With 255 ids pending one more is taken; with 256 the next is refused.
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
  // Holds this and a reference to the local name, so it must not be called once OnText has
  // returned.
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
  // The mutex must not be held here: done locks it too, and a std::mutex cannot be locked twice by
  // one thread.
  if (service_.Submit(unit_, std::move(command), accepted, std::move(done)) ==
      Acceptance::TooManyRequests) {
    {
      const std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->pending.erase(id);
    }
    send_(AcknowledgeMessage(name, id, ack::kTooManyRequests, "the unit's port queue is full"));
  }
}

// Runs wholly on the caller's thread. OnText has already entered the id, so both outcomes, the
// service list and kUnsupported, must reach the erase at the end.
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
