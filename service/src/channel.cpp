#include "channel.h"

namespace kavrod {
using nlohmann::json;

Channel::Channel(Service &service, std::string unit, std::string base_uri, Sender send)
    : service_(service), unit_(std::move(unit)), base_uri_(std::move(base_uri)),
      send_(std::move(send)) {}

Channel::~Channel() { Close(); }

void Channel::Close() {
  if (!unit_.empty()) service_.Abandon(unit_, client_);
}

size_t Channel::Pending() const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->pending.size();
}

std::string Channel::EventVersion(const std::string &name) const {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  const auto v = shared_->event_versions.find(name);
  return v == shared_->event_versions.end() ? kDefaultVersion : v->second;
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
  command.client = client_;
  uint64_t submission = 0;
  // Every answer to the command is in the version in effect when it came.
  std::string version = kDefaultVersion;
  {
    const std::lock_guard<std::mutex> lock(shared_->mutex);
    if (const auto v = shared_->versions.find(name); v != shared_->versions.end())
      version = v->second;
    if (shared_->pending.count(id)) {
      send_(AcknowledgeMessage(name, id, ack::kInvalidRequestId,
                               "requestId " + std::to_string(id) + " is still pending", version));
      return;
    }
    if (shared_->pending.size() >= kMaxPendingPerClient) {
      send_(AcknowledgeMessage(name, id, ack::kTooManyRequests,
                               "this client has too many commands pending", version));
      return;
    }
    submission = ++shared_->submissions;
    shared_->pending.emplace(id, submission);
  }
  if (unit_.empty()) {
    Publish(command);
    return;
  }
  if (name == kSetVersions) {
    SetVersions(command, version);
    return;
  }
  const auto accepted = [this, &name, id, &version] {
    send_(AcknowledgeMessage(name, id, nullptr, "", version));
  };
  // The handler may outlive this Channel: it keeps only what it needs.
  // The id is freed and the completion sent under one lock, so that a
  // command reusing the id is answered only after this completion.
  auto done = [shared = shared_, send = send_, name, id, version](Completion c) {
    const std::string text = CompletionMessage(name, id, c, version);
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->pending.erase(id);
    send(text);
  };
  // Sent only while this very command is pending: never after its completion.
  auto events = [shared = shared_, send = send_, id, submission](const std::string &event,
                                                                 const json &payload) {
    const std::lock_guard<std::mutex> lock(shared->mutex);
    const auto it = shared->pending.find(id);
    if (it == shared->pending.end() || it->second != submission) return;
    const auto v = shared->event_versions.find(event);
    send(ExecutionEventMessage(event, id, payload,
                               v == shared->event_versions.end() ? kDefaultVersion : v->second));
  };
  if (service_.Submit(unit_, std::move(command), accepted, std::move(done), std::move(events)) ==
      Acceptance::TooManyRequests) {
    {
      const std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->pending.erase(id);
    }
    send_(AcknowledgeMessage(name, id, ack::kTooManyRequests, "the unit's port queue is full",
                             version));
  }
}

// The versions belong to this connection, so the channel answers
// Common.SetVersions itself; the choice applies to the commands that come
// after its acknowledge.
void Channel::SetVersions(const Command &command, const std::string &version) {
  const std::lock_guard<std::mutex> lock(shared_->mutex);
  send_(AcknowledgeMessage(command.name, command.request_id, nullptr, "", version));
  Completion c{code::kSuccess, "", json::object()};
  if (auto error = kavrod::SetVersions(service_.Messages(), command.payload, shared_->versions,
                                       shared_->event_versions))
    c = std::move(*error);
  shared_->pending.erase(command.request_id);
  send_(CompletionMessage(command.name, command.request_id, c, version));
}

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
