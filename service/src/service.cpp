#include "service.h"

#include <atomic>

#include "commands/catalogue.h"
#include "log.h"
#include "message_table.h"
#include "metrics.h"
#include "port_worker.h"
#include "protocol/hex_text.h"
#include "unit_registry.h"

namespace kavrod {
namespace {

using kavro::commands::CommandId;
using nlohmann::json;

constexpr char kUnknownLabel[] = "unknown";

} // namespace

uint64_t NewClient() {
  static std::atomic<uint64_t> next{1};
  return next++;
}

const char *DeviceWord(Device d) {
  switch (d) {
  case Device::Starting: return "starting";
  case Device::Online: return "online";
  case Device::Offline: return "offline";
  case Device::NoDevice: return "noDevice";
  case Device::HardwareError: return "hardwareError";
  }
  return "offline";
}

Completion ErrorCompletion(const char *code, std::string description) {
  return {code, std::move(description), json::object()};
}

std::string Hex(const std::vector<uint8_t> &bytes) { return kavro::hex::Format(bytes, ""); }

json UnitFields(const UnitSnapshot &s) {
  return {{"name", s.name},          {"port", s.port},       {"line", s.line},
          {"rate", s.rate},          {"address", s.address}, {"profile", s.profile},
          {"simulated", s.simulated}};
}

json StatusFields(const UnitSnapshot &s) {
  json kavro = UnitFields(s);
  kavro["reason"] = s.reason.empty() ? json(nullptr) : json(s.reason);
  kavro["detail"] = s.detail.empty() ? json(nullptr) : json(s.detail);
  kavro["state"] = s.state.empty() ? json(nullptr) : json(Hex(s.state));
  if (s.decoded.bin_count) kavro["binCount"] = *s.decoded.bin_count;
  const bool online = s.device == Device::Online;
  const char *device = s.busy && online ? "deviceBusy" : DeviceWord(s.device);
  // Where the card is can be known only from a unit that answers.
  return {{"common", {{"device", device}}},
          {"cardReader", {{"media", online ? s.decoded.media : "unknown"}}},
          {"kavro", kavro}};
}

std::string BinReplenishment(const UnitSnapshot &s) {
  if (!s.decoded.bin_count) return "";
  const auto count = static_cast<uint32_t>(*s.decoded.bin_count);
  if (s.bin_capacity != 0 && count >= s.bin_capacity) return "full";
  if (s.bin_threshold != 0 && count >= s.bin_threshold) return "high";
  return "ok";
}

json StorageFields(const UnitSnapshot &s) {
  json status = json::object();
  // A count the state bytes do not give is left out, never guessed.
  if (s.decoded.bin_count) {
    status["count"] = *s.decoded.bin_count;
    status["replenishmentStatus"] = BinReplenishment(s);
  }
  json kavro = {{"countKnown", s.decoded.bin_count.has_value()}};
  if (!s.decoded.bin_count)
    kavro["detail"] = s.profile == kNoProfile
                          ? "the unit has no decoding profile: its state bytes give no bin count"
                      : s.state.empty() ? "the unit's state has not been read yet"
                                        : "the unit's state bytes hold no bin count";
  json unit = {{"id", kBinId},
               {"capacity", s.bin_capacity},
               {"status", s.device == Device::Online ? "ok" : "inoperative"},
               {"card",
                {{"capabilities", {{"type", "retain"}, {"hardwareSensors", false}}},
                 {"configuration", {{"threshold", s.bin_threshold}}},
                 {"status", status}}},
               {"kavro", kavro}};
  return {{kBinId, unit}};
}

const char *ErrorCodeFor(const CardCommand &card, const char *word) {
  if (card.error_codes == nullptr || word == nullptr) return nullptr;
  for (const ErrorCodeWord &e : *card.error_codes)
    if (std::string(e.code_word) == word) return e.error_code;
  return nullptr;
}

std::optional<Completion> RefuseIfBinFull(const UnitSnapshot &s, const char *error_code) {
  if (BinReplenishment(s) != "full") return std::nullopt;
  Completion c = ErrorCompletion(
      code::kCommandError, "the capture bin is full: " + std::to_string(*s.decoded.bin_count) +
                               " of " + std::to_string(s.bin_capacity) + " cards");
  c.payload["errorCode"] = error_code;
  return c;
}

json HealthFields(const UnitSnapshot &s) {
  return {{"name", s.name},
          {"device", DeviceWord(s.device)},
          {"port", s.port},
          {"simulated", s.simulated},
          {"reason", s.reason.empty() ? json(nullptr) : json(s.reason)},
          {"detail", s.detail.empty() ? json(nullptr) : json(s.detail)}};
}

Service::Service(const Config &config, const std::vector<std::string> &lines, Metrics &metrics)
    : config_(config), metrics_(metrics), registry_(std::make_unique<UnitRegistry>(config_, lines)),
      table_(std::make_unique<const MessageTable>(UnitServiceMessages())) {
  for (const std::vector<size_t> &members : registry_->Lines())
    workers_.push_back(std::make_unique<PortWorker>(*registry_, registry_->Path(members.front()),
                                                    registry_->Configured(members.front()).rate,
                                                    members, config_.queue_limit, metrics_));
}

Service::~Service() { Stop(); }

void Service::Start() {
  for (auto &w : workers_)
    w->Start();
}

void Service::Stop() {
  for (auto &w : workers_)
    w->RequestStop();
  for (auto &w : workers_)
    w->Join();
}

std::vector<std::string> Service::StuckLines(std::chrono::steady_clock::duration limit) const {
  std::vector<std::string> stuck;
  const auto now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < workers_.size(); ++i)
    if (workers_[i]->InStepFor(now) > limit)
      stuck.push_back(registry_->Path(registry_->Lines()[i].front()));
  return stuck;
}

void Service::SetConfigSource(std::string source) { registry_->SetConfigSource(std::move(source)); }

bool Service::HasUnit(const std::string &unit) const { return registry_->Find(unit).has_value(); }

std::vector<std::string> Service::UnitNames() const { return registry_->Names(); }

std::vector<std::string> Service::MessageNames() const {
  std::vector<std::string> names;
  for (const MessageRecord &m : table_->messages())
    names.push_back(m.name);
  return names;
}

void Service::OnStatusChanged(std::function<void(const UnitSnapshot &)> listener) {
  registry_->OnStatusChanged(std::move(listener));
}

void Service::OnUnsolicited(EventListener listener) {
  registry_->OnUnsolicited(std::move(listener));
}

void Service::OnCommandFinished(CommandListener listener) {
  command_listeners_.push_back(std::move(listener));
}

std::vector<UnitSnapshot> Service::Snapshots() const { return registry_->Snapshots(); }

std::optional<UnitSnapshot> Service::Snapshot(const std::string &unit) const {
  const std::optional<size_t> index = registry_->Find(unit);
  if (!index) return std::nullopt;
  return registry_->Snapshot(*index);
}

void Service::Abandon(const std::string &unit_name, uint64_t client) {
  const std::optional<size_t> unit = registry_->Find(unit_name);
  if (!unit) return;
  CancelScope scope{*unit, client, std::nullopt, true};
  workers_[registry_->LineOf(*unit)]->Cancel(scope);
}

Acceptance Service::Submit(const std::string &unit_name, Command command,
                           const std::function<void()> &on_accepted, CompletionHandler done,
                           EventHandler events) {
  const Clock::time_point accepted = Clock::now();
  const std::optional<size_t> unit = registry_->Find(unit_name);
  const MessageRecord *message = table_->Find(command.name);
  // Every completion passes here: counted, timed and logged once. Names
  // the service does not know are counted under one label, so that clients
  // cannot grow the metrics without bound.
  CompletionHandler finish = [this, metric_unit = unit ? unit_name : std::string(kUnknownLabel),
                              metric_name = message ? command.name : std::string(kUnknownLabel),
                              name = command.name, id = command.request_id, accepted,
                              done = std::move(done)](Completion c) {
    const double seconds = std::chrono::duration<double>(Clock::now() - accepted).count();
    metrics_.RecordCommand(metric_unit, metric_name, c.code, seconds);
    if (log::Enabled(log::Level::Debug))
      log::Debug("command", {{"unit", metric_unit},
                             {"name", metric_name},
                             {"requestId", id},
                             {"completionCode", c.code},
                             {"ms", seconds * 1000}});
    for (const auto &listener : command_listeners_)
      listener(metric_unit, name, id, c);
    done(std::move(c));
  };
  const auto complete_now = [&](Completion c) {
    on_accepted();
    finish(std::move(c));
    return Acceptance::Accepted;
  };

  if (!unit) return complete_now(ErrorCompletion(code::kUnsupported, "no unit " + unit_name));
  if (message == nullptr)
    return complete_now(
        ErrorCompletion(code::kUnsupported, "no command " + command.name + " on this unit"));
  if (message->check)
    if (auto error = message->check(command.payload)) return complete_now(std::move(*error));
  if (const auto *answer = std::get_if<ImmediateAnswer>(&message->handler)) {
    const UnitSnapshot s = registry_->Snapshot(*unit);
    return complete_now((*answer)({s, config_, *table_}, command.payload));
  }

  PortWorker &worker = *workers_[registry_->LineOf(*unit)];
  if (std::holds_alternative<CancelOperation>(message->handler)) {
    CancelScope scope{*unit, command.client, std::nullopt, false};
    if (command.payload.contains("requestIds"))
      scope.ids = command.payload["requestIds"].get<std::set<int64_t>>();
    // Acknowledged first: the canceled commands complete before the Cancel.
    on_accepted();
    if (worker.Cancel(scope) != 0) {
      finish({code::kSuccess, "", json::object()});
    } else {
      Completion c = ErrorCompletion(code::kCommandError,
                                     "no queued or waiting command of this client matches");
      c.payload["errorCode"] = "noMatchingRequestIDs";
      finish(std::move(c));
    }
    return Acceptance::Accepted;
  }

  Job job;
  job.unit = *unit;
  job.client = command.client;
  job.request_id = command.request_id;
  job.events = std::move(events);
  if (command.timeout_ms != 0)
    job.deadline = accepted + std::chrono::milliseconds(command.timeout_ms);
  if (const auto *take = std::get_if<TakeCardOperation>(&message->handler)) {
    job.kind = JobKind::TakeCard;
    job.extra = (*take)(command.payload);
    job.done = std::move(finish);
    return worker.Enqueue(std::move(job), on_accepted);
  }

  const LineCommand line =
      std::get<LineOperation>(message->handler)(command.payload, registry_->Address(*unit));
  // A card for a full bin stays where it is; the vendor messages, which
  // have no errorCode words, reach the line as they are.
  const auto captures = [](const kavro::commands::CommandRecord *c) {
    return c != nullptr && c->id == CommandId::CaptureOut;
  };
  if (const char *full_code = ErrorCodeFor(line.card, code_word::kBinFull);
      full_code != nullptr && (captures(line.command) || captures(line.card.then)))
    if (auto full = RefuseIfBinFull(registry_->Snapshot(*unit), full_code))
      return complete_now(std::move(*full));
  job.cmd = line.command;
  job.args = line.args;
  job.full_result = line.full_result;
  job.card = line.card;
  // A new address must not be another unit's on the same line.
  if (const std::optional<uint8_t> given = AddressGiven(*job.cmd, job.args)) {
    const uint8_t target = *given;
    const std::string owner = registry_->AddressOwner(*unit, target);
    if (!owner.empty())
      return complete_now(ErrorCompletion(code::kInvalidData, "address " + std::to_string(target) +
                                                                  " belongs to unit " + owner));
  }
  // A rate change reaches only the unit addressed: the other units of a
  // shared line would stay at the line's rate, which the port then could
  // not serve with the changed one.
  if (job.cmd->id == CommandId::SetBaud) {
    const std::vector<std::string> mates = registry_->LineMates(*unit);
    const uint32_t line_rate = registry_->Rate(*unit);
    std::string others;
    for (const std::string &name : mates)
      others += (others.empty() ? "" : ", ") + name;
    if (!mates.empty() && job.args.value != line_rate)
      return complete_now(ErrorCompletion(
          code::kInvalidData,
          "this unit shares its line with " + others + " at " + std::to_string(line_rate) +
              " baud, and a rate change reaches only this unit: the service keeps a shared "
              "line at one rate"));
  }
  job.done = std::move(finish);
  return worker.Enqueue(std::move(job), on_accepted);
}

} // namespace kavrod
