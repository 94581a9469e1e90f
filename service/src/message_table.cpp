/*
 * Defines the messages and events of the unit's service: which names exist, in which versions, how
 * a payload is checked and what is done with it. UnitServiceMessages pairs each message with an
 * optional payload check and an operation, and adds one generated message per catalogued command.
 * A check returns nullopt or a finished error completion, and the functions that turn a payload
 * into a line command or answer fields rely on it having passed, as they report no errors
 * themselves. MessageTable owns the finished records and finds them by name. AnswerCapabilities
 * describes that same table to the client, and SetVersions uses it to validate the versions a
 * client asks for.
 */
#include "message_table.h"

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <stdexcept>

#include "api/results.h"
#include "catalogue_json.h"
#include "commands/byte_grammar.h"
#include "envelope.h"
#include "port/rate_text.h"

namespace kavrod {
namespace {

using kavro::commands::CommandId;
using kavro::commands::CommandRecord;
using kavro::commands::ParamKind;
using kavro::commands::ParamList;
using kavro::commands::ParamSpec;
using nlohmann::json;

// The versions a message or event is served in: kDefaultVersion, and for
// the status, its change event and the capabilities also 3.0, which differ
// from 2.0 only by sections of interfaces a card unit does not have.
std::vector<std::string> Served() { return {kDefaultVersion}; }
std::vector<std::string> AlsoThree() { return {kDefaultVersion, "3.0"}; }

// The doubled braces make a JSON object with one key, {"versions": [...]}, not a nested array.
json Versions(const std::vector<std::string> &versions) { return {{"versions", versions}}; }

// One argument of a Kavro.<Command> payload, read as its kind says:
// a byte is an integer 0 to 255 (the byte's value) or a string typed in the
// byte grammar ("1" is 0x31); an address an integer 0 to the highest
// address; a rate an integer, one of the unit's rates. nullopt and the
// refusal in error when it is none of these.
std::optional<uint32_t> ArgValue(const ParamSpec &p, const json &v, std::string &error) {
  const std::string name = std::string("'") + p.field + "'";
  // The string form exists for bytes alone; a string given for an address or a rate falls through
  // to the number tests and is refused. The two byte forms differ: the string "1" yields 0x31, the
  // integer 1 yields 0x01.
  if (p.kind == ParamKind::Byte && v.is_string()) {
    if (const std::optional<uint8_t> b = kavro::commands::ParseByte(v.get<std::string>()))
      return *b;
    error = name + " is not a byte: " + kavro::commands::kByteGrammar +
            "; or give the byte's value as an integer 0 to 255";
    return std::nullopt;
  }
  if (p.kind == ParamKind::Rate) {
    // The order of the tests matters. The bound is checked on 64 bits before narrowing, because
    // 4294976896 cut to 32 bits would become 9600 and could pass for a rate.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX &&
        kavro::port::FindSupportedRate(v.get<uint32_t>()))
      return v.get<uint32_t>();
    error = name + " must be one of " + kavro::port::RateListText();
    return std::nullopt;
  }
  const uint32_t max = kavro::commands::MaxOf(p.kind);
  // Negative numbers and fractions are not unsigned JSON numbers, so -1 and 1.0 are both refused
  // here. The comparison uses the 64-bit value so that a huge number cannot wrap into range.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return v.get<uint32_t>();
  error =
      name + " must be an integer 0 to " + std::to_string(max) +
      (p.kind == ParamKind::Byte ? std::string(", or a string: ") + kavro::commands::kByteGrammar
                                 : std::string());
  return std::nullopt;
}

// The payload of a Kavro.<Command> message: an error completion when a
// field is missing, unknown, of the wrong type or out of range.
std::optional<Completion> CheckVendorPayload(const std::string &message, const CommandRecord &cmd,
                                             const json &payload) {
  const ParamList params = kavro::commands::ParamsOf(cmd.param);
  // Unknown fields are looked for before missing ones, so a misspelt required field is reported by
  // the name the client sent and not as absent.
  for (const auto &[key, value] : payload.items()) {
    (void)value;
    // Before C++20 a lambda cannot capture a structured binding, so the key gets an ordinary
    // reference for the lambda to use. The other checks below do the same.
    const std::string &name = key;
    if (std::none_of(params.begin(), params.end(),
                     [&name](const ParamSpec &p) { return name == p.field; }))
      return ErrorCompletion(code::kInvalidData, message + " takes no field '" + key + "'");
  }
  for (const ParamSpec &p : params) {
    // Absence is an error for a required field alone. An optional one is skipped here and again in
    // VendorCommand, so both functions must agree on what counts as present.
    if (!payload.contains(p.field)) {
      if (!p.optional)
        return ErrorCompletion(code::kInvalidData, message + " needs '" + p.field + "'");
      continue;
    }
    std::string error;
    // The converted value is dropped: this pass just proves that every given field converts.
    // VendorCommand calls ArgValue again on the same payload to get the values.
    if (!ArgValue(p, payload[p.field], error)) return ErrorCompletion(code::kInvalidData, error);
  }
  return std::nullopt;
}

// A checked Kavro.<Command> payload as the command's arguments; an optional
// field left out keeps the unit's address in its slot.
LineCommand VendorCommand(const CommandRecord &cmd, const json &payload, uint8_t unit_address) {
  // The line keeps a pointer to cmd, so the record must outlive it. UnitServiceMessages passes
  // records of the catalogue itself, not copies.
  LineCommand line{&cmd, {}, true, {}};
  // Set before the loop, so that an address field in the payload overwrites the unit's own address
  // and a missing one leaves it in place.
  line.args.address = unit_address;
  for (const ParamSpec &p : kavro::commands::ParamsOf(cmd.param)) {
    if (!payload.contains(p.field)) continue;
    // Required by ArgValue's signature and never read: CheckVendorPayload has already refused any
    // payload that would fill it.
    std::string error;
    if (const std::optional<uint32_t> v = ArgValue(p, payload[p.field], error))
      kavro::commands::SetArg(line.args, p, *v);
  }
  return line;
}

// The errorCode words of the standard card commands, for the code words
// of a unit's profile; a code word a command has no word for goes out
// without an errorCode (a Reset never says noMedia).
const std::vector<ErrorCodeWord> kMoveErrors = {
    {code_word::kNoMedia, "noMedia"},         {code_word::kMediaJam, "mediaJam"},
    {code_word::kShutterFail, "shutterFail"}, {code_word::kBinFull, "full"},
    {code_word::kOccupied, "occupied"},       {code_word::kMediaRetained, "mediaRetained"}};
// Kept apart from kMoveErrors because the same condition has another word here: kBinFull is "full"
// for a Move and "retainBinFull" for a Reset. Commands hold pointers to these lists, so they must
// live as long as the program.
const std::vector<ErrorCodeWord> kResetErrors = {{code_word::kMediaJam, "mediaJam"},
                                                 {code_word::kShutterFail, "shutterFail"},
                                                 {code_word::kBinFull, "retainBinFull"}};

// The standard's forms of a card position and of a storage unit id.
bool IsPosition(const std::string &s) {
  // Static, so the expression is compiled once, on the first call. At least one letter or digit
  // must follow "unit": "unit1" matches, "unit" and "unit-1" do not. This tests the form alone;
  // whether the unit has such a place is decided by the callers.
  static const std::regex form("^exit$|^transport$|^unit[0-9A-Za-z]+$");
  return std::regex_match(s, form);
}
bool IsStorageId(const std::string &s) {
  static const std::regex form("^unit[0-9A-Za-z]+$");
  return std::regex_match(s, form);
}

// Every field of the payload is one of these and a string.
std::optional<Completion> StringFields(const std::string &message, const json &payload,
                                       std::initializer_list<const char *> fields) {
  // No field is required, so an empty payload passes. Once this returns nullopt, callers can read
  // a field as a string without a type error from the JSON library.
  for (const auto &[key, value] : payload.items()) {
    const std::string &name = key;
    if (std::find_if(fields.begin(), fields.end(), [&name](const char *f) { return name == f; }) ==
        fields.end())
      return ErrorCompletion(code::kInvalidData, message + " takes no field '" + key + "'");
    if (!value.is_string())
      return ErrorCompletion(code::kInvalidData, "'" + key + "' must be a string");
  }
  return std::nullopt;
}

// CardReader.Reset: the unit's reset leaves the card where it is, which is
// what "currentPosition" and "auto" (the service decides) ask; "exit" and
// "retain" then move it, once the reset has cleared the unit's condition.
struct ResetTarget {
  const char *to;
  // When false, the reset is the whole operation and the command in the next field is not used;
  // the table still has to fill that field with something.
  bool moves;
  CommandId then;
};
constexpr ResetTarget kResetTargets[] = {{"currentPosition", false, CommandId::Reset},
                                         {"auto", false, CommandId::Reset},
                                         {"exit", true, CommandId::EjectFront},
                                         {"retain", true, CommandId::CaptureOut}};

const ResetTarget &FindResetTarget(const json &payload) {
  // The payload must be an object, as value() throws for other JSON types. A missing "to" means
  // the card stays where it is.
  const std::string to = payload.value("to", "currentPosition");
  for (const ResetTarget &t : kResetTargets)
    if (to == t.to) return t;
  // Reached for a word that is not in the table, which CheckReset refuses beforehand. The first
  // entry moves no card, so it should stay first.
  return kResetTargets[0];
}

std::optional<Completion> CheckReset(const json &payload) {
  if (auto e = StringFields("CardReader.Reset", payload, {"to", "storageId"})) return e;
  if (payload.contains("to")) {
    const std::string to = payload["to"];
    if (std::none_of(std::begin(kResetTargets), std::end(kResetTargets),
                     [&to](const ResetTarget &t) { return to == t.to; }))
      return ErrorCompletion(code::kInvalidData,
                             "'to' must be exit, retain, currentPosition or auto");
  }
  // The id is checked whatever "to" says, but it selects nothing: ResetCommand does not read it,
  // as there is one bin to retain into.
  if (payload.contains("storageId")) {
    const std::string id = payload["storageId"];
    if (!IsStorageId(id) || id != kBinId)
      return ErrorCompletion(code::kInvalidData,
                             "'storageId' must be " + std::string(kBinId) + ", the unit's bin");
  }
  return std::nullopt;
}

// Where CardReader.Move takes a card: "exit" to the front, "unit1" into
// the bin, "transport" back into the unit; with the decoded media that
// says the card is there already. "from" names where the card is and
// selects nothing.
struct MoveTarget {
  const char *to;
  CommandId id;
  const char *occupied_when;
};
// CheckMove and MoveCommand both go through this table, so a destination added here is accepted
// and carried out together, provided its name also passes IsPosition. The bin has no media state
// that would mean it is occupied, hence the null.
const MoveTarget kMoveTargets[] = {{"exit", CommandId::EjectFront, "entering"},
                                   {kBinId, CommandId::CaptureOut, nullptr},
                                   {"transport", CommandId::CaptureBack, "present"}};

// The standard's defaults: the card in the transport goes to the exit.
constexpr char kMoveFrom[] = "transport";
constexpr char kMoveTo[] = "exit";

// Returns a pointer into the static table, or null for a place the unit does not have. CheckMove
// turns that null into an error; MoveCommand dereferences the result directly.
const MoveTarget *FindMoveTarget(const std::string &to) {
  for (const MoveTarget &t : kMoveTargets)
    if (to == t.to) return &t;
  return nullptr;
}

// The checks go from form to meaning so that each mistake gets its own text. "to": "slot" fails
// the form test; "to": "unit2" has a valid form and, not being the bin, fails at the table lookup;
// "from": "unit1" is well formed but refused because cards do not come back out of the bin.
std::optional<Completion> CheckMove(const json &payload) {
  if (auto e = StringFields("CardReader.Move", payload, {"from", "to"})) return e;
  // The defaults are filled in first and then pass through the same tests as given values, so an
  // empty payload is a valid request to move the card from the transport to the exit.
  const std::string from = payload.value("from", kMoveFrom);
  const std::string to = payload.value("to", kMoveTo);
  for (const auto &[key, value] : {std::pair{"from", from}, std::pair{"to", to}})
    if (!IsPosition(value))
      return ErrorCompletion(code::kInvalidData, std::string("'") + key +
                                                     "' must be exit, transport or a storage "
                                                     "unit id such as unit1");
  // The bin is a capture bin: no card comes out of it.
  if (IsStorageId(from))
    return ErrorCompletion(code::kInvalidData,
                           "the unit cannot move a card out of a storage unit: its one storage "
                           "unit, " +
                               std::string(kBinId) + ", is a capture bin");
  if (!FindMoveTarget(to))
    return ErrorCompletion(code::kInvalidData,
                           "the unit has one storage unit: " + std::string(kBinId));
  return std::nullopt;
}

// CardReader.ReadRawData's data sources. The unit reads none of them: a
// requested one is answered dataSourceNotSupported in the shape its field
// has (fluxInactive selects nothing; the images are left out).
enum class SourceShape { Status, Array, Omitted, None };
struct DataSource {
  const char *flag;
  SourceShape shape;
};
constexpr DataSource kDataSources[] = {
    {"track1", SourceShape::Status},      {"track2", SourceShape::Status},
    {"track3", SourceShape::Status},      {"chip", SourceShape::Array},
    {"security", SourceShape::Status},    {"fluxInactive", SourceShape::None},
    {"watermark", SourceShape::Status},   {"memoryChip", SourceShape::Status},
    {"track1Front", SourceShape::Status}, {"frontImage", SourceShape::Omitted},
    {"backImage", SourceShape::Omitted},  {"track1JIS", SourceShape::Status},
    {"track3JIS", SourceShape::Status},   {"ddi", SourceShape::Status}};
constexpr char kNotSupported[] = "dataSourceNotSupported";

std::optional<Completion> CheckReadRawData(const json &payload) {
  for (const auto &[key, value] : payload.items()) {
    const std::string &name = key;
    const bool known = std::any_of(std::begin(kDataSources), std::end(kDataSources),
                                   [&name](const DataSource &d) { return name == d.flag; });
    if (!known)
      return ErrorCompletion(code::kInvalidData,
                             "CardReader.ReadRawData takes no field '" + key + "'");
    // ReadRawDataFields reads the flags as booleans, and the JSON library would throw there on
    // another type.
    if (!value.is_boolean())
      return ErrorCompletion(code::kInvalidData, "'" + key + "' must be true or false");
  }
  return std::nullopt;
}

// Builds the answer from the requested flags. With track1, chip and frontImage all true, the
// result has "track1": {"status": "dataSourceNotSupported"} and "chip": [{"status":
// "dataSourceNotSupported"}], and nothing for frontImage.
json ReadRawDataFields(const json &payload) {
  json fields = json::object();
  const json status = {{"status", kNotSupported}};
  for (const DataSource &d : kDataSources) {
    // A flag that is absent counts as false, so a source appears in the answer just when the
    // client asked for it explicitly.
    if (!payload.value(d.flag, false)) continue;
    if (d.shape == SourceShape::Status) fields[d.flag] = status;
    if (d.shape == SourceShape::Array) fields[d.flag] = json::array({status});
  }
  return fields;
}

// A payload without requestIds passes, while an empty list is refused. A client that names ids
// must therefore name at least one.
std::optional<Completion> CheckCancel(const json &payload) {
  for (const auto &[key, value] : payload.items()) {
    if (key != "requestIds")
      return ErrorCompletion(code::kInvalidData, "Common.Cancel takes no field '" + key + "'");
    if (!value.is_array() || value.empty())
      return ErrorCompletion(code::kInvalidData, "'requestIds' must be a list of request ids");
    // The type test comes first because get() on a non-number throws. The upper bound guarantees
    // that an accepted id also fits a signed 64-bit integer.
    for (const json &id : value)
      if (!id.is_number_unsigned() || id.get<uint64_t>() < 1 ||
          id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return ErrorCompletion(code::kInvalidData, "'requestIds' must hold integers of 1 and more");
  }
  return std::nullopt;
}

// Over a transport without a connection there is nothing to set versions
// for: the WebSocket channel answers Common.SetVersions itself.
Completion AnswerSetVersionsWithoutConnection(const MessageContext &, const json &) {
  return ErrorCompletion(code::kUnsupported, std::string(kSetVersions) +
                                                 " sets the versions of one connection; "
                                                 "this transport answers every message in " +
                                                 kDefaultVersion);
}

Completion AnswerStatus(const MessageContext &context, const json &) {
  return {code::kSuccess, "", StatusFields(context.unit)};
}

// The model name in the reset information: its printable characters.
std::string ModelName(const std::vector<uint8_t> &reset_info) {
  // Filtering comes before trimming, because a space may be followed by control bytes. The bytes
  // 02 41 42 20 03 become "AB " and then "AB". Leading and inner spaces are kept.
  std::string text;
  for (uint8_t b : reset_info)
    if (b >= 0x20 && b < 0x7F) text += static_cast<char>(b);
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

Completion AnswerCapabilities(const MessageContext &context, const json &) {
  const UnitSnapshot &s = context.unit;
  json commands = json::array();
  for (const MessageRecord &m : context.table.messages()) {
    // Splits the table in two: messages with a catalogue record are listed here with their fields,
    // and the others are listed by Interfaces, which skips the vendor ones. No message appears in
    // both places.
    if (m.vendor == nullptr) continue;
    commands.push_back({{"message", m.name},
                        {"versions", m.versions},
                        {"name", m.vendor->name},
                        {"export", m.vendor->export_name},
                        {"summary", m.vendor->summary},
                        {"fields", kavro::cli::ParamsJson<json>(m.vendor->param)}});
  }
  // The one device, once a reset told its model.
  json info = json::array();
  // Until then the list stays empty, while resetInfo below is an explicit null.
  if (!s.reset_info.empty()) info.push_back({{"modelName", ModelName(s.reset_info)}});
  json rates = json::array();
  for (const auto &r : kavro::port::kSupportedRates)
    rates.push_back(r.baud);
  json results = json::array();
  for (const auto &r : kavro::api::kResults)
    results.push_back({{"name", r.name}, {"meaning", r.meaning}});
  // This variable has the same name as a namespace. The qualified calls below still compile,
  // because a name before :: is looked up among namespaces and types and passes over variables.
  json kavro = UnitFields(s);
  kavro["resetInfo"] = s.reset_info.empty() ? json(nullptr) : json(Hex(s.reset_info));
  kavro["rates"] = rates;
  kavro["byteGrammar"] = kavro::cli::ByteGrammarJson<json>();
  kavro["results"] = results;
  kavro["commands"] = commands;
  // A profile name that is not in the configuration is not an error; the card taken sensor is then
  // reported as absent.
  const auto profile = context.config.profiles.find(s.profile);
  const bool taken_sensor =
      profile != context.config.profiles.end() && SeesCardTaken(profile->second);
  // The unit reads and writes no tracks and has no chip.
  const json read_tracks = {{"track1", false},    {"track2", false},      {"track3", false},
                            {"watermark", false}, {"frontTrack1", false}, {"frontImage", false},
                            {"backImage", false}, {"track1JIS", false},   {"track3JIS", false},
                            {"ddi", false}};
  const json write_tracks = {{"track1", false},      {"track2", false},    {"track3", false},
                             {"frontTrack1", false}, {"track1JIS", false}, {"track3JIS", false}};
  json payload = {
      {"interfaces", context.table.Interfaces(context.config.queue_limit)},
      {"common", {{"serviceVersion", KAVRO_PROJECT_VERSION}, {"deviceInformation", info}}},
      {"cardReader",
       {{"type", "motor"},
        {"readTracks", read_tracks},
        {"writeTracks", write_tracks},
        {"positions", {{"exit", true}, {"transport", true}}},
        {"cardTakenSensor", taken_sensor}}},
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

// Requires a payload that CheckMove accepted, otherwise the lookup may return null. "from" is
// ignored. For an empty payload the line is EjectFront with "entering" as the media state that
// means the exit is occupied.
LineCommand MoveCommand(const json &payload, uint8_t unit_address) {
  const MoveTarget &target = *FindMoveTarget(payload.value("to", kMoveTo));
  LineCommand line = CommandAt(target.id, unit_address);
  line.card.error_codes = &kMoveErrors;
  line.card.occupied_when = target.occupied_when;
  return line;
}

LineCommand ResetCommand(const json &payload, uint8_t unit_address) {
  const ResetTarget &target = FindResetTarget(payload);
  LineCommand line = CommandAt(CommandId::Reset, unit_address);
  line.card.error_codes = &kResetErrors;
  // The follow-up is attached for "exit" and "retain" alone: "retain" gives Reset followed by
  // CaptureOut, while "auto" gives a plain Reset.
  if (target.moves) line.card.then = &kavro::commands::Command(target.then);
  return line;
}

} // namespace

MessageTable::MessageTable(std::vector<MessageRecord> messages, std::vector<EventRecord> events)
    : messages_(std::move(messages)), events_(std::move(events)) {
  // The map stores positions in messages_ and not pointers, so it stays valid when the whole table
  // is moved. A repeated name throws, since one of the two records could never be found. Event
  // names are not checked this way.
  for (size_t i = 0; i < messages_.size(); ++i)
    if (!by_name_.emplace(messages_[i].name, i).second)
      throw std::invalid_argument("two messages named " + messages_[i].name);
}

// The pointer is into the table and lives no longer than it does; an unknown name gives null.
const MessageRecord *MessageTable::Find(const std::string &name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &messages_[it->second];
}

// Commands and events are separate name spaces: an event's name asked for with events false gives
// null. Vendor messages count as commands here. The result points into the table.
const std::vector<std::string> *MessageTable::VersionsOf(const std::string &name,
                                                         bool events) const {
  if (!events) {
    const MessageRecord *m = Find(name);
    return m ? &m->versions : nullptr;
  }
  for (const EventRecord &e : events_)
    if (e.name == name) return &e.versions;
  return nullptr;
}

json MessageTable::Interfaces(size_t maximum_requests) const {
  json interfaces = json::array();
  // Finds the entry for an interface or appends an empty one, so interfaces come out in the order
  // they first appear. The reference is good until the next append, which may move the array's
  // elements; each caller uses it within one statement.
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
  // Vendor messages are left out, so their interface gets no entry from this loop.
  for (const MessageRecord &m : messages_)
    if (m.vendor == nullptr) entry(m.interface_name)["commands"][m.name] = Versions(m.versions);
  // An interface that has events and no standard message still gets an entry, with an empty
  // commands object.
  for (const EventRecord &e : events_)
    entry(e.interface_name)["events"][e.name] = Versions(e.versions);
  return interfaces;
}

MessageTable UnitServiceMessages() {
  // Each record holds the name, the interface, the versions, the payload check, the operation and
  // the catalogue record. A null check means the payload is not examined; a null catalogue record
  // marks a standard message.
  std::vector<MessageRecord> messages = {
      {"Common.Status", "Common", AlsoThree(), nullptr, ImmediateAnswer(AnswerStatus), nullptr},
      {"Common.Capabilities", "Common", AlsoThree(), nullptr, ImmediateAnswer(AnswerCapabilities),
       nullptr},
      {kSetVersions, "Common", Served(), nullptr,
       ImmediateAnswer(AnswerSetVersionsWithoutConnection), nullptr},
      {"CardReader.Reset", "CardReader", Served(), CheckReset, LineOperation(ResetCommand),
       nullptr},
      {"CardReader.Move", "CardReader", Served(), CheckMove, LineOperation(MoveCommand), nullptr},
      {"CardReader.ReadRawData", "CardReader", Served(), CheckReadRawData,
       TakeCardOperation(ReadRawDataFields), nullptr},
      {"Common.Cancel", "Common", Served(), CheckCancel, CancelOperation{}, nullptr},
      {"Storage.GetStorage", "Storage", Served(), nullptr, ImmediateAnswer(AnswerGetStorage),
       nullptr},
  };
  // One vendor message per catalogued command.
  for (const CommandRecord &rec : kavro::commands::kCatalogue) {
    // The lambdas outlive this loop, so they copy the name, which is local to one pass, but refer
    // to rec, which is an element of the catalogue.
    const std::string name = kavro::cli::MessageName(rec);
    messages.push_back(
        {name, "Kavro", Served(),
         [name, &rec](const json &payload) { return CheckVendorPayload(name, rec, payload); },
         LineOperation([&rec](const json &payload, uint8_t unit_address) {
           return VendorCommand(rec, payload, unit_address);
         }),
         &rec});
  }
  // The execution events the port workers send, and the unsolicited ones
  // the unit registry sends.
  std::vector<EventRecord> events = {{kStatusChangedEvent, "Common", AlsoThree()},
                                     {event::kInsertCard, "CardReader", Served()},
                                     {event::kMediaInserted, "CardReader", Served()},
                                     {event::kMediaRemoved, "CardReader", Served()},
                                     {event::kMediaDetected, "CardReader", Served()},
                                     {event::kStorageChanged, "Storage", Served()},
                                     {event::kStorageThreshold, "Storage", Served()}};
  // Throws if a generated vendor name equals a standard one or another vendor name, so a clash
  // shows when the table is built and not when a message arrives.
  return MessageTable(std::move(messages), std::move(events));
}

std::optional<Completion> SetVersions(const MessageTable &table, const json &payload,
                                      VersionChoice &commands, VersionChoice &events) {
  // Changes are made on copies and stored at the end, so an error in any entry leaves the earlier
  // choices untouched. Names the payload does not mention keep what was chosen for them before,
  // and an empty payload succeeds without a change.
  VersionChoice taken_commands = commands, taken_events = events;
  for (const auto &[key, map] : payload.items()) {
    if (key != "commands" && key != "events")
      return ErrorCompletion(code::kInvalidData,
                             std::string(kSetVersions) + " takes no field '" + key + "'");
    if (!map.is_object() || map.empty())
      return ErrorCompletion(code::kInvalidData,
                             "'" + key + "' must map message names to major versions");
    for (const auto &[name, major] : map.items()) {
      // Zero is excluded apart from the type test because it is a valid unsigned number. Malformed
      // input like this is answered with kInvalidData; well-formed requests for something the
      // service does not offer get kUnsupportedData below.
      if (!major.is_number_unsigned() || major.get<uint64_t>() == 0 ||
          major.get<uint64_t>() > UINT32_MAX)
        return ErrorCompletion(code::kInvalidData, "the major version of '" + name +
                                                       "' must be an integer of 1 or more");
      const std::vector<std::string> *served = table.VersionsOf(name, key == "events");
      if (served == nullptr)
        return ErrorCompletion(code::kUnsupportedData,
                               "this service has no " +
                                   std::string(key == "events" ? "event " : "command ") + name);
      // The dot is part of the prefix so that whole major numbers are compared: 3 becomes "3." and
      // matches "3.0", while 1 becomes "1." and would not match "10.0". The first match in the
      // served list is taken, so the list's order decides between minor versions.
      const std::string prefix = std::to_string(major.get<uint64_t>()) + ".";
      const auto version = std::find_if(served->begin(), served->end(), [&](const std::string &v) {
        return v.compare(0, prefix.size(), prefix) == 0;
      });
      if (version == served->end()) {
        std::string list;
        for (const std::string &v : *served)
          list += (list.empty() ? "" : ", ") + v;
        // The substr drops the dot again, so the text says "major version 3" and not "3.".
        return ErrorCompletion(code::kUnsupportedData, name + " is served in " + list +
                                                           ", not in major version " +
                                                           prefix.substr(0, prefix.size() - 1));
      }
      (key == "events" ? taken_events : taken_commands)[name] = *version;
    }
  }
  // Reached when every entry has been accepted; from here nothing can refuse the request, so both
  // maps change together.
  commands = std::move(taken_commands);
  events = std::move(taken_events);
  return std::nullopt;
}

} // namespace kavrod
