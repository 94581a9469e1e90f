#include "service.h"

#include <algorithm>

#include "Kavro_DLL.h"
#include "api/results.h"
#include "commands/catalogue.h"
#include "log.h"
#include "metrics.h"
#include "port/supported_rates.h"
#include "port_worker.h"
#include "protocol/hex_text.h"

namespace kavrod {
namespace {

using kavro::commands::CommandArgs;
using kavro::commands::CommandId;
using kavro::commands::CommandRecord;
using kavro::commands::ParamShape;
using nlohmann::json;

constexpr char kVersion[] = "2.0";
constexpr char kUnknownLabel[] = "unknown";

Completion Fail(const char *code, std::string description) {
  return {code, std::move(description), json::object()};
}

// The message name of a catalogued export: Kavro_QueryState -> Kavro.QueryState.
std::string MessageName(const CommandRecord &cmd) {
  const std::string e = cmd.export_name;
  const std::string prefix = "Kavro_";
  return "Kavro." + (e.compare(0, prefix.size(), prefix) == 0 ? e.substr(prefix.size()) : e);
}

// The payload fields a command shape takes, with their ranges.
struct Field {
  const char *name;
  uint32_t max;
  bool required;
};
std::vector<Field> FieldsOf(ParamShape shape) {
  switch (shape) {
  case ParamShape::Fixed: return {};
  case ParamShape::Byte: return {{"param", 255, true}};
  case ParamShape::Rate: return {{"baud", UINT32_MAX, true}};
  case ParamShape::NewAddress: return {{"newAddress", KV_MAX_ADDRESS, true}};
  case ParamShape::InitBytes:
    return {{"address", KV_MAX_ADDRESS, false}, {"param1", 255, true}, {"param2", 255, true}};
  }
  return {};
}

// Reads the payload of a Kavro.<Command> message into the command's
// arguments; an error completion when a field is missing, unknown, of the
// wrong type or out of range.
std::optional<Completion> ReadArgs(const std::string &message, const CommandRecord &cmd,
                                   const json &payload, uint8_t unit_address, CommandArgs &args) {
  const std::vector<Field> fields = FieldsOf(cmd.param);
  for (const auto &[key, value] : payload.items()) {
    (void)value;
    bool known = false;
    for (const Field &f : fields)
      known = known || key == f.name;
    if (!known) return Fail(code::kInvalidData, message + " takes no field '" + key + "'");
  }
  uint32_t values[3] = {};
  bool present[3] = {};
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field &f = fields[i];
    if (!payload.contains(f.name)) {
      if (f.required) return Fail(code::kInvalidData, message + " needs '" + f.name + "'");
      continue;
    }
    const json &v = payload[f.name];
    if (!v.is_number_unsigned() || v.get<uint64_t>() > f.max)
      return Fail(code::kInvalidData,
                  std::string("'") + f.name + "' must be an integer 0 to " + std::to_string(f.max));
    values[i] = static_cast<uint32_t>(v.get<uint64_t>());
    present[i] = true;
  }
  args.address = unit_address;
  switch (cmd.param) {
  case ParamShape::Fixed: break;
  case ParamShape::Rate:
    if (!kavro::port::FindSupportedRate(values[0])) {
      std::string rates;
      for (const auto &r : kavro::port::kSupportedRates)
        rates += (rates.empty() ? "" : ", ") + std::to_string(r.baud);
      return Fail(code::kInvalidData, "'baud' must be one of " + rates);
    }
    args.value = values[0];
    break;
  case ParamShape::Byte:
  case ParamShape::NewAddress: args.value = values[0]; break;
  case ParamShape::InitBytes:
    if (present[0]) args.address = static_cast<uint8_t>(values[0]);
    args.value = values[1];
    args.second = static_cast<uint8_t>(values[2]);
    break;
  }
  return std::nullopt;
}

json Versions() { return {{"versions", {kVersion}}}; }

} // namespace

const char *DeviceWord(Device d) {
  switch (d) {
  case Device::Online: return "online";
  case Device::Offline: return "offline";
  case Device::NoDevice: return "noDevice";
  case Device::HardwareError: return "hardwareError";
  }
  return "offline";
}

std::string Hex(const std::vector<uint8_t> &bytes) { return kavro::hex::Format(bytes, ""); }

json StatusFields(const UnitSnapshot &s) {
  json kavro = {{"name", s.name},
                {"port", s.port},
                {"line", s.line},
                {"rate", s.rate},
                {"address", s.address},
                {"profile", s.profile},
                {"simulated", s.simulated},
                {"reason", s.reason.empty() ? json(nullptr) : json(s.reason)},
                {"detail", s.detail.empty() ? json(nullptr) : json(s.detail)},
                {"state", s.state.empty() ? json(nullptr) : json(Hex(s.state))}};
  if (s.decoded.bin_count) kavro["binCount"] = *s.decoded.bin_count;
  const char *device = s.busy && s.device == Device::Online ? "deviceBusy" : DeviceWord(s.device);
  return {{"common", {{"device", device}}},
          {"cardReader", {{"media", s.decoded.media}}},
          {"kavro", kavro}};
}

json HealthFields(const UnitSnapshot &s) {
  return {{"name", s.name},
          {"device", DeviceWord(s.device)},
          {"port", s.port},
          {"simulated", s.simulated},
          {"reason", s.reason.empty() ? json(nullptr) : json(s.reason)},
          {"detail", s.detail.empty() ? json(nullptr) : json(s.detail)}};
}

// A message a unit service takes. Line operations turn the payload into a
// catalogued command and its arguments (or an error completion).
struct Service::Operation {
  enum class Kind { Status, Capabilities, Line };
  std::string message;
  std::string interface_name;
  Kind kind = Kind::Line;
  bool with_data = false;
  const CommandRecord *record = nullptr; // for the catalogue's own messages
  std::function<std::optional<Completion>(const json &payload, uint8_t address,
                                          const CommandRecord *&cmd, CommandArgs &args)>
      prepare;
};

Service::Service(const Config &config, const std::vector<std::string> &lines, Metrics &metrics)
    : config_(config), metrics_(metrics) {
  for (size_t i = 0; i < config_.units.size(); ++i) {
    auto u = std::make_unique<Unit>();
    u->config = config_.units[i];
    u->index = i;
    u->rate = u->config.rate;
    u->line = i < lines.size() ? lines[i] : u->config.port;
    const auto p = config_.profiles.find(u->config.profile);
    u->profile = p == config_.profiles.end() ? nullptr : &p->second;
    u->address = u->config.address;
    units_.push_back(std::move(u));
  }
  for (const auto &group : config_.UnitsByPort()) {
    std::vector<Unit *> members;
    for (const UnitConfig *c : group)
      members.push_back(units_[static_cast<size_t>(c - config_.units.data())].get());
    workers_.push_back(std::make_unique<PortWorker>(
        *this, members.front()->line, members.front()->config.rate, members, config_.queue_limit));
    for (Unit *u : members)
      u->worker = workers_.back().get();
  }

  using Kind = Operation::Kind;
  operations_.push_back({"Common.Status", "Common", Kind::Status, false, nullptr, nullptr});
  operations_.push_back(
      {"Common.Capabilities", "Common", Kind::Capabilities, false, nullptr, nullptr});
  operations_.push_back(
      {"CardReader.Reset", "CardReader", Kind::Line, false, nullptr,
       [](const json &payload, uint8_t address, const CommandRecord *&cmd,
          CommandArgs &args) -> std::optional<Completion> {
         // The reset command leaves the card where it is.
         for (const auto &[key, value] : payload.items()) {
           if (key != "to")
             return Fail(code::kInvalidData, "CardReader.Reset takes no field '" + key + "'");
           if (!value.is_string()) return Fail(code::kInvalidData, "'to' must be a string");
           if (value != "currentPosition" && value != "auto")
             return Fail(code::kUnsupported,
                         "the unit's reset leaves the card where it is: 'to' may be "
                         "currentPosition or auto");
         }
         cmd = &kavro::commands::Command(CommandId::Reset);
         args.address = address;
         return std::nullopt;
       }});
  operations_.push_back(
      {"CardReader.Move", "CardReader", Kind::Line, false, nullptr,
       [](const json &payload, uint8_t address, const CommandRecord *&cmd,
          CommandArgs &args) -> std::optional<Completion> {
         // to "exit": to the front; "unit1": into the bin; "transport": back
         // into the unit. "from" names where the card is and selects nothing.
         struct Target {
           const char *to;
           CommandId id;
         };
         static constexpr Target kTargets[] = {{"exit", CommandId::EjectFront},
                                               {"unit1", CommandId::CaptureOut},
                                               {"transport", CommandId::CaptureBack}};
         for (const auto &[key, value] : payload.items()) {
           if (key != "to" && key != "from")
             return Fail(code::kInvalidData, "CardReader.Move takes no field '" + key + "'");
           if (!value.is_string())
             return Fail(code::kInvalidData, "'" + key + "' must be a string");
         }
         if (payload.contains("from")) {
           const std::string from = payload["from"];
           if (from.rfind("unit", 0) == 0)
             return Fail(code::kUnsupported, "the unit cannot move a card out of its bin");
           if (from != "exit" && from != "transport")
             return Fail(code::kInvalidData, "'from' must be exit or transport");
         }
         if (!payload.contains("to")) return Fail(code::kInvalidData, "CardReader.Move needs 'to'");
         const std::string to = payload["to"];
         for (const Target &t : kTargets)
           if (to == t.to) {
             cmd = &kavro::commands::Command(t.id);
             args.address = address;
             return std::nullopt;
           }
         if (to.rfind("unit", 0) == 0)
           return Fail(code::kUnsupported, "the unit has one bin: unit1");
         return Fail(code::kInvalidData, "'to' must be exit, unit1 or transport");
       }});
  for (const CommandRecord &rec : kavro::commands::kCatalogue) {
    const std::string message = MessageName(rec);
    operations_.push_back(
        {message, "Kavro", Kind::Line, true, &rec,
         [message, &rec](const json &payload, uint8_t address, const CommandRecord *&cmd,
                         CommandArgs &args) -> std::optional<Completion> {
           cmd = &rec;
           return ReadArgs(message, rec, payload, address, args);
         }});
  }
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

bool Service::HasUnit(const std::string &unit) const {
  for (const auto &u : units_)
    if (u->config.name == unit) return true;
  return false;
}

std::vector<std::string> Service::UnitNames() const {
  std::vector<std::string> names;
  for (const auto &u : units_)
    names.push_back(u->config.name);
  return names;
}

std::vector<std::string> Service::MessageNames() const {
  std::vector<std::string> names;
  for (const Operation &op : operations_)
    names.push_back(op.message);
  return names;
}

void Service::OnStatusChanged(std::function<void(const UnitSnapshot &)> listener) {
  listeners_.push_back(std::move(listener));
}

void Service::OnCommandFinished(CommandListener listener) {
  command_listeners_.push_back(std::move(listener));
}

void Service::Notify(const UnitSnapshot &s) const {
  for (const auto &listener : listeners_)
    listener(s);
}

UnitSnapshot Service::SnapshotLocked(const Unit &u) const {
  UnitSnapshot s;
  s.name = u.config.name;
  s.port = u.config.port;
  s.line = u.line;
  s.rate = u.rate;
  s.address = u.address;
  s.profile = u.config.profile;
  s.simulated = u.config.port == kBuiltinSimPort;
  s.device = u.device;
  s.reason = u.reason;
  s.detail = u.detail;
  s.busy = u.busy;
  s.state = u.state;
  s.reset_info = u.reset_info;
  s.decoded = Decode(u.profile, u.state);
  return s;
}

std::vector<UnitSnapshot> Service::Snapshots() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<UnitSnapshot> out;
  for (const auto &u : units_)
    out.push_back(SnapshotLocked(*u));
  return out;
}

std::optional<UnitSnapshot> Service::Snapshot(const std::string &unit) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (const auto &u : units_)
    if (u->config.name == unit) return SnapshotLocked(*u);
  return std::nullopt;
}

Completion Service::StatusCompletion(const Unit &unit) const {
  UnitSnapshot s;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    s = SnapshotLocked(unit);
  }
  return {code::kSuccess, "", StatusFields(s)};
}

Completion Service::CapabilitiesCompletion(const Unit &unit) const {
  UnitSnapshot s;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    s = SnapshotLocked(unit);
  }
  json interfaces = json::array();
  json commands = json::array();
  for (const Operation &op : operations_) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const json &i) { return i["name"] == op.interface_name; });
    if (it == interfaces.end()) {
      interfaces.push_back({{"name", op.interface_name},
                            {"commands", json::object()},
                            {"events", json::object()},
                            {"maximumRequests", config_.queue_limit}});
      it = interfaces.end() - 1;
    }
    (*it)["commands"][op.message] = Versions();
    if (op.record) {
      json fields = json::array();
      for (const Field &f : FieldsOf(op.record->param))
        fields.push_back({{"name", f.name}, {"max", f.max}, {"required", f.required}});
      commands.push_back({{"message", op.message},
                          {"name", op.record->name},
                          {"export", op.record->export_name},
                          {"summary", op.record->summary},
                          {"fields", fields}});
    }
  }
  for (json &i : interfaces)
    if (i["name"] == "Common") i["events"]["Common.StatusChangedEvent"] = Versions();

  json info = json::array();
  if (!s.reset_info.empty()) {
    std::string text;
    for (uint8_t b : s.reset_info)
      if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
    while (!text.empty() && text.back() == ' ')
      text.pop_back();
    info.push_back({{"modelName", text}, {"kavroResetInfo", Hex(s.reset_info)}});
  }
  json rates = json::array();
  for (const auto &r : kavro::port::kSupportedRates)
    rates.push_back(r.baud);
  json results = json::array();
  for (const auto &r : kavro::api::kResults)
    results.push_back({{"name", r.name}, {"meaning", r.meaning}});
  json payload = {{"interfaces", interfaces},
                  {"common", {{"deviceInformation", info}}},
                  {"cardReader", {{"type", "motor"}}},
                  {"kavro",
                   {{"name", s.name},
                    {"port", s.port},
                    {"line", s.line},
                    {"rate", s.rate},
                    {"address", s.address},
                    {"profile", s.profile},
                    {"simulated", s.simulated},
                    {"rates", rates},
                    {"results", results},
                    {"commands", commands}}}};
  return {code::kSuccess, "", payload};
}

Acceptance Service::Submit(const std::string &unit_name, Command command,
                           const std::function<void()> &on_accepted, CompletionHandler done) {
  const Clock::time_point accepted = Clock::now();
  Unit *unit = nullptr;
  for (const auto &u : units_)
    if (u->config.name == unit_name) unit = u.get();
  const Operation *op = nullptr;
  for (const Operation &o : operations_)
    if (o.message == command.name) op = &o;
  // Every completion passes here: counted, timed and logged once. Names
  // the service does not know are counted under one label, so that clients
  // cannot grow the metrics without bound.
  CompletionHandler finish = [this, metric_unit = unit ? unit_name : std::string(kUnknownLabel),
                              metric_name = op ? command.name : std::string(kUnknownLabel),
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

  if (unit == nullptr) return complete_now(Fail(code::kUnsupported, "no unit " + unit_name));
  if (op == nullptr)
    return complete_now(Fail(code::kUnsupported, "no command " + command.name + " on this unit"));
  if (op->kind == Operation::Kind::Status) return complete_now(StatusCompletion(*unit));
  if (op->kind == Operation::Kind::Capabilities) return complete_now(CapabilitiesCompletion(*unit));

  Job job;
  job.unit = unit;
  job.with_data = op->with_data;
  uint8_t address = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    address = unit->address;
  }
  if (auto error = op->prepare(command.payload, address, job.cmd, job.args))
    return complete_now(std::move(*error));
  // A new address must not be another unit's on the same line.
  if (job.cmd->param == ParamShape::NewAddress || job.cmd->param == ParamShape::InitBytes) {
    const uint8_t target = job.cmd->param == ParamShape::NewAddress
                               ? static_cast<uint8_t>(job.args.value)
                               : job.args.address;
    std::string owner;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const Unit *other : unit->worker->units())
        if (other != unit && other->address == target) owner = other->config.name;
    }
    if (!owner.empty())
      return complete_now(Fail(code::kInvalidData,
                               "address " + std::to_string(target) + " belongs to unit " + owner));
  }
  // A rate change reaches only the unit addressed: the other units of a
  // shared line would stay at the line's rate, which the port then could
  // not serve with the changed one.
  if (job.cmd->id == CommandId::SetBaud && unit->worker->units().size() > 1) {
    std::string others;
    uint32_t line_rate = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      line_rate = unit->rate;
      for (const Unit *other : unit->worker->units())
        if (other != unit) others += (others.empty() ? "" : ", ") + other->config.name;
    }
    if (job.args.value != line_rate)
      return complete_now(
          Fail(code::kInvalidData,
               "this unit shares its line with " + others + " at " + std::to_string(line_rate) +
                   " baud, and a rate change reaches only this unit: the service keeps a shared "
                   "line at one rate"));
  }
  if (command.timeout_ms != 0)
    job.deadline = accepted + std::chrono::milliseconds(command.timeout_ms);
  job.done = std::move(finish);
  return unit->worker->Enqueue(std::move(job), on_accepted);
}

} // namespace kavrod
