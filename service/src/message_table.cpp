#include "message_table.h"

#include <algorithm>
#include <stdexcept>

#include "api/results.h"
#include "port/supported_rates.h"

namespace kavrod {
namespace {

using kavro::commands::CommandId;
using kavro::commands::CommandRecord;
using kavro::commands::ParamShape;
using nlohmann::json;

// The version every message and event is served in today.
constexpr char kVersion[] = "2.0";

std::vector<std::string> Served() { return {kVersion}; }

json Versions(const std::vector<std::string> &versions) { return {{"versions", versions}}; }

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

// The payload of a Kavro.<Command> message: an error completion when a
// field is missing, unknown, of the wrong type or out of range.
std::optional<Completion> CheckVendorPayload(const std::string &message, const CommandRecord &cmd,
                                             const json &payload) {
  const std::vector<Field> fields = FieldsOf(cmd.param);
  for (const auto &[key, value] : payload.items()) {
    (void)value;
    bool known = false;
    for (const Field &f : fields)
      known = known || key == f.name;
    if (!known)
      return ErrorCompletion(code::kInvalidData, message + " takes no field '" + key + "'");
  }
  for (const Field &f : fields) {
    if (!payload.contains(f.name)) {
      if (f.required)
        return ErrorCompletion(code::kInvalidData, message + " needs '" + f.name + "'");
      continue;
    }
    const json &v = payload[f.name];
    if (!v.is_number_unsigned() || v.get<uint64_t>() > f.max)
      return ErrorCompletion(code::kInvalidData, std::string("'") + f.name +
                                                     "' must be an integer 0 to " +
                                                     std::to_string(f.max));
  }
  if (cmd.param == ParamShape::Rate &&
      !kavro::port::FindSupportedRate(payload["baud"].get<uint32_t>())) {
    std::string rates;
    for (const auto &r : kavro::port::kSupportedRates)
      rates += (rates.empty() ? "" : ", ") + std::to_string(r.baud);
    return ErrorCompletion(code::kInvalidData, "'baud' must be one of " + rates);
  }
  return std::nullopt;
}

// A checked Kavro.<Command> payload as the command's arguments.
LineCommand VendorCommand(const CommandRecord &cmd, const json &payload, uint8_t unit_address) {
  LineCommand line{&cmd, {}, true};
  kavro::commands::CommandArgs &args = line.args;
  args.address = unit_address;
  const auto value = [&payload](const char *name) { return payload[name].get<uint32_t>(); };
  switch (cmd.param) {
  case ParamShape::Fixed: break;
  case ParamShape::Byte: args.value = value("param"); break;
  case ParamShape::Rate: args.value = value("baud"); break;
  case ParamShape::NewAddress: args.value = value("newAddress"); break;
  case ParamShape::InitBytes:
    if (payload.contains("address")) args.address = static_cast<uint8_t>(value("address"));
    args.value = value("param1");
    args.second = static_cast<uint8_t>(value("param2"));
    break;
  }
  return line;
}

// The reset command leaves the card where it is.
std::optional<Completion> CheckReset(const json &payload) {
  for (const auto &[key, value] : payload.items()) {
    if (key != "to")
      return ErrorCompletion(code::kInvalidData, "CardReader.Reset takes no field '" + key + "'");
    if (!value.is_string()) return ErrorCompletion(code::kInvalidData, "'to' must be a string");
    if (value != "currentPosition" && value != "auto")
      return ErrorCompletion(code::kUnsupported,
                             "the unit's reset leaves the card where it is: 'to' may be "
                             "currentPosition or auto");
  }
  return std::nullopt;
}

// Where CardReader.Move takes a card: "exit" to the front, "unit1" into
// the bin, "transport" back into the unit. "from" names where the card is
// and selects nothing.
struct MoveTarget {
  const char *to;
  CommandId id;
};
constexpr MoveTarget kMoveTargets[] = {{"exit", CommandId::EjectFront},
                                       {"unit1", CommandId::CaptureOut},
                                       {"transport", CommandId::CaptureBack}};

const MoveTarget *FindMoveTarget(const std::string &to) {
  for (const MoveTarget &t : kMoveTargets)
    if (to == t.to) return &t;
  return nullptr;
}

std::optional<Completion> CheckMove(const json &payload) {
  for (const auto &[key, value] : payload.items()) {
    if (key != "to" && key != "from")
      return ErrorCompletion(code::kInvalidData, "CardReader.Move takes no field '" + key + "'");
    if (!value.is_string())
      return ErrorCompletion(code::kInvalidData, "'" + key + "' must be a string");
  }
  if (payload.contains("from")) {
    const std::string from = payload["from"];
    if (from.rfind("unit", 0) == 0)
      return ErrorCompletion(code::kUnsupported, "the unit cannot move a card out of its bin");
    if (from != "exit" && from != "transport")
      return ErrorCompletion(code::kInvalidData, "'from' must be exit or transport");
  }
  if (!payload.contains("to"))
    return ErrorCompletion(code::kInvalidData, "CardReader.Move needs 'to'");
  const std::string to = payload["to"];
  if (FindMoveTarget(to)) return std::nullopt;
  if (to.rfind("unit", 0) == 0)
    return ErrorCompletion(code::kUnsupported, "the unit has one bin: unit1");
  return ErrorCompletion(code::kInvalidData, "'to' must be exit, unit1 or transport");
}

Completion AnswerStatus(const MessageContext &context, const json &) {
  return {code::kSuccess, "", StatusFields(context.unit)};
}

Completion AnswerCapabilities(const MessageContext &context, const json &) {
  const UnitSnapshot &s = context.unit;
  json commands = json::array();
  for (const MessageRecord &m : context.table.messages()) {
    if (m.vendor == nullptr) continue;
    json fields = json::array();
    for (const Field &f : FieldsOf(m.vendor->param))
      fields.push_back({{"name", f.name}, {"max", f.max}, {"required", f.required}});
    commands.push_back({{"message", m.name},
                        {"name", m.vendor->name},
                        {"export", m.vendor->export_name},
                        {"summary", m.vendor->summary},
                        {"fields", fields}});
  }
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
  json kavro = UnitFields(s);
  kavro["rates"] = rates;
  kavro["results"] = results;
  kavro["commands"] = commands;
  json payload = {{"interfaces", context.table.Interfaces(context.config.queue_limit)},
                  {"common", {{"deviceInformation", info}}},
                  // A unit whose profile decodes the media tells of a card taken.
                  {"cardReader", {{"type", "motor"}, {"cardTakenSensor", s.profile != kNoProfile}}},
                  {"kavro", kavro}};
  return {code::kSuccess, "", payload};
}

Completion AnswerGetStorage(const MessageContext &context, const json &) {
  return {code::kSuccess, "", {{"storage", StorageFields(context.unit)}}};
}

LineCommand CommandAt(CommandId id, uint8_t unit_address) {
  LineCommand line;
  line.command = &kavro::commands::Command(id);
  line.args.address = unit_address;
  return line;
}

// A line operation that always runs the same catalogued command.
LineOperation Runs(CommandId id) {
  return [id](const json &, uint8_t unit_address) { return CommandAt(id, unit_address); };
}

LineCommand MoveCommand(const json &payload, uint8_t unit_address) {
  return CommandAt(FindMoveTarget(payload["to"].get<std::string>())->id, unit_address);
}

} // namespace

MessageTable::MessageTable(std::vector<MessageRecord> messages, std::vector<EventRecord> events)
    : messages_(std::move(messages)), events_(std::move(events)) {
  for (size_t i = 0; i < messages_.size(); ++i)
    if (!by_name_.emplace(messages_[i].name, i).second)
      throw std::invalid_argument("two messages named " + messages_[i].name);
}

const MessageRecord *MessageTable::Find(const std::string &name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &messages_[it->second];
}

json MessageTable::Interfaces(size_t maximum_requests) const {
  json interfaces = json::array();
  const auto entry = [&](const std::string &name) -> json & {
    auto it = std::find_if(interfaces.begin(), interfaces.end(),
                           [&](const json &i) { return i["name"] == name; });
    if (it != interfaces.end()) return *it;
    interfaces.push_back({{"name", name},
                          {"commands", json::object()},
                          {"events", json::object()},
                          {"maximumRequests", maximum_requests}});
    return interfaces.back();
  };
  for (const MessageRecord &m : messages_)
    entry(m.interface_name)["commands"][m.name] = Versions(m.versions);
  for (const EventRecord &e : events_)
    entry(e.interface_name)["events"][e.name] = Versions(e.versions);
  return interfaces;
}

MessageTable UnitServiceMessages() {
  std::vector<MessageRecord> messages = {
      {"Common.Status", "Common", Served(), nullptr, ImmediateAnswer(AnswerStatus), nullptr},
      {"Common.Capabilities", "Common", Served(), nullptr, ImmediateAnswer(AnswerCapabilities),
       nullptr},
      {"CardReader.Reset", "CardReader", Served(), CheckReset, Runs(CommandId::Reset), nullptr},
      {"CardReader.Move", "CardReader", Served(), CheckMove, LineOperation(MoveCommand), nullptr},
      {"Storage.GetStorage", "Storage", Served(), nullptr, ImmediateAnswer(AnswerGetStorage),
       nullptr},
  };
  // One vendor message per catalogued command.
  for (const CommandRecord &rec : kavro::commands::kCatalogue) {
    const std::string name = MessageName(rec);
    messages.push_back(
        {name, "Kavro", Served(),
         [name, &rec](const json &payload) { return CheckVendorPayload(name, rec, payload); },
         LineOperation([&rec](const json &payload, uint8_t unit_address) {
           return VendorCommand(rec, payload, unit_address);
         }),
         &rec});
  }
  // The unsolicited events the unit registry sends.
  std::vector<EventRecord> events = {{"Common.StatusChangedEvent", "Common", Served()},
                                     {"CardReader.MediaRemovedEvent", "CardReader", Served()},
                                     {"CardReader.MediaDetectedEvent", "CardReader", Served()},
                                     {"Storage.StorageChangedEvent", "Storage", Served()},
                                     {"Storage.StorageThresholdEvent", "Storage", Served()}};
  return MessageTable(std::move(messages), std::move(events));
}

} // namespace kavrod
